#include "tools/mosslark-client/base64_decode.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

TEST(Base64DecodeTest, DecodesTheVectorsOfTheStandard) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {{"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},       {"Zm9v", "foo"},
               {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64Decode(c.text), std::string(c.bytes)) << c.text;
  }
}

TEST(Base64DecodeTest, RefusesAnythingButStrictBase64) {
  for (const char* text : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9v", "Zg==Zm9v", "Zm=v", "Zm9\"", "-_-_"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace mosslark::client
