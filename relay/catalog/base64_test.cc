#include "relay/catalog/base64.h"

#include <gtest/gtest.h>

#include "relay/catalog/test_images.h"

namespace mosslark::relay {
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
  EXPECT_EQ(test_images::base64Decode(text), bytes);
}

}  // namespace
}  // namespace mosslark::relay
