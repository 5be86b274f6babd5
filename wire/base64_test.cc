#include "wire/base64.h"

#include <gtest/gtest.h>

namespace mosslark::wire {
namespace {

TEST(Base64Test, EncodesTheRfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.text) << c.bytes;
}

TEST(Base64Test, LongInputHasNoLineBreaksAndRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::string text = base64Encode(bytes);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64Decode(text), bytes);
}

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
}  // namespace mosslark::wire
