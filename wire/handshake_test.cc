#include "wire/handshake.h"

#include <gtest/gtest.h>

namespace mosslark::wire {
namespace {

TEST(HandshakeTest, DecodingTypeRules) {
  struct Case {
    std::string line;
    bool decodes;
  } cases[] = {
      {"{}", true},
      {" {\"v\":1} \r", true},
      {"{\"v\":null,\"cmd\":null}", true},
      {"{\"other\":[1,{\"x\":2}],\"v\":1}", true},
      {"{\"size\":9223372036854775807}", true},
      {"{\"size\":-9223372036854775808}", true},
      {"{\"size\":9223372036854775808}", false},
      {"{\"v\":\"1\"}", false},
      {"{\"token\":5}", false},
      {"{\"level\":true}", false},
      {"{\"sha256\":[]}", false},
      {"{\"v\":1.5}", false},
      {"{\"v\":1.0}", false},
      {"{\"v\":1e0}", false},
      {"[]", false},
      {"", false},
      {"\"x\"", false},
      {"{\"v\":1", false},
      {"{} {}", false},
      {"{\"token\":\"\xFF\"}", false},
      {"{\"token\":\"\\ud800\"}", false},
      {"{/*c*/}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeHandshake(c.line).has_value(), c.decodes) << c.line;
}

TEST(HandshakeTest, DecodesEveryMember) {
  auto handshake = decodeHandshake(
      R"({"v":1,"token":"t\u00e9","level":"info","cmd":"update","version":"1.3.0","size":42,"sha256":"AB"})");
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->v, 1);
  EXPECT_EQ(handshake->token, "t\xC3\xA9");
  EXPECT_EQ(handshake->level, "info");
  EXPECT_EQ(handshake->cmd, "update");
  EXPECT_EQ(handshake->version, "1.3.0");
  EXPECT_EQ(handshake->size, 42);
  EXPECT_EQ(handshake->sha256, "AB");
}

TEST(HandshakeLineTest, OneCompactLinePerCommand) {
  EXPECT_EQ(encodeStreamHandshake(std::nullopt, "info"), "{\"v\":1,\"level\":\"info\"}\n");
  EXPECT_EQ(encodeStreamHandshake("s3cret", "default"), "{\"v\":1,\"token\":\"s3cret\",\"level\":\"default\"}\n");
  EXPECT_EQ(encodeAppsHandshake("t"), "{\"v\":1,\"token\":\"t\",\"cmd\":\"apps\"}\n");
  EXPECT_EQ(encodeUpdateHandshake("t", "1.3.0", 1234, "ab01"),
            "{\"v\":1,\"token\":\"t\",\"cmd\":\"update\",\"version\":\"1.3.0\",\"size\":1234,\"sha256\":\"ab01\"}\n");
}

TEST(HandshakeLineTest, TokensAreEscapedSoTheyCannotAddMembers) {
  EXPECT_EQ(encodeAppsHandshake("a\",\"cmd\":\"update\\\n"),
            "{\"v\":1,\"token\":\"a\\\",\\\"cmd\\\":\\\"update\\\\\\n\",\"cmd\":\"apps\"}\n");
}

}  // namespace
}  // namespace mosslark::wire
