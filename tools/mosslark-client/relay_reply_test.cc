#include "tools/mosslark-client/relay_reply.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

TEST(RelayReplyTest, ReadsEachReplyOfTheRelay) {
  std::optional<RelayReply> stream = parseRelayReply(R"({"ok":true,"version":"1.2.0"})");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->ok);
  EXPECT_EQ(stream->version, "1.2.0");
  std::optional<RelayReply> command = parseRelayReply("{\"ok\":true}\r");
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->ok);
  EXPECT_FALSE(command->version);
  std::optional<RelayReply> updated = parseRelayReply(R"({"ok":true,"updated":"1.3.0"})");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->updated, "1.3.0");
  std::optional<RelayReply> error = parseRelayReply(R"({"ok":false,"error":"invalid token"})");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->ok);
  EXPECT_EQ(error->error, "invalid token");
}

TEST(RelayReplyTest, AnythingElseIsNotARelaysReply) {
  for (const char* line : {"", "HTTP/1.1 400 Bad Request", "[]", "{}", R"({"ok":"true"})", R"({"ok":1})",
                           R"({"ok":false})", R"({"ok":false,"error":5})", "{\"ok\":true"}) {
    EXPECT_FALSE(parseRelayReply(line)) << line;
  }
}

TEST(RelayReplyTest, ShowsTheMessageAsSentWithAHintWhereOneHelps) {
  EXPECT_EQ(describeRelayError("invalid token"),
            "the relay answered: invalid token\n"
            "hint: check the token (--token-file, MOSSLARK_TOKEN or the prompt) against the relay's --token\n");
  EXPECT_NE(describeRelayError("handshake timeout").find("is something else on that port?"), std::string::npos);
  EXPECT_EQ(hintFor("downgrade refused (running 1.2.0, offered 1.0.0)"), "offer a version greater than the running one");
  for (const char* message :
       {"malformed handshake", "unsupported protocol version", "unknown command", "log stream failed to launch",
        "update requires a relay started with --token", "malformed update", "update transfer interrupted",
        "sha256 mismatch", "could not stage update", "signature rejected", "could not install update"}) {
    EXPECT_FALSE(hintFor(message).empty()) << message;
  }
  EXPECT_EQ(describeRelayError("something new\x1b[2J"), "the relay answered: something new\\x1b[2J\n");
}

}  // namespace
}  // namespace mosslark::client
