#include "tools/mosslark-client/handshake_line.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

TEST(HandshakeLineTest, OneCompactLinePerCommand) {
  EXPECT_EQ(streamHandshake(std::nullopt, "info"), "{\"v\":1,\"level\":\"info\"}\n");
  EXPECT_EQ(streamHandshake("s3cret", "default"), "{\"v\":1,\"token\":\"s3cret\",\"level\":\"default\"}\n");
  EXPECT_EQ(appsHandshake("t"), "{\"v\":1,\"token\":\"t\",\"cmd\":\"apps\"}\n");
  EXPECT_EQ(updateHandshake("t", "1.3.0", 1234, "ab01"),
            "{\"v\":1,\"token\":\"t\",\"cmd\":\"update\",\"version\":\"1.3.0\",\"size\":1234,\"sha256\":\"ab01\"}\n");
}

TEST(HandshakeLineTest, TokensAreEscapedSoTheyCannotAddMembers) {
  EXPECT_EQ(appsHandshake("a\",\"cmd\":\"update\\\n"),
            "{\"v\":1,\"token\":\"a\\\",\\\"cmd\\\":\\\"update\\\\\\n\",\"cmd\":\"apps\"}\n");
}

}  // namespace
}  // namespace mosslark::client
