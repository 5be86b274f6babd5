/*
 * Checks token comparison, level choice and line reading. The reading tests use a connected pair
 * of local sockets: one end is filled first, then the other is read on the same thread, so the
 * data must fit in the socket buffer. Several tests read more than once from one socket, and each
 * read starts where the previous one stopped.
 */
#include "relay/server/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/io.h"
#include "platform/unique_fd.h"

namespace mosslark::relay {
namespace {

TEST(HandshakeTest, TokensMatchExactBytesOnly) {
  EXPECT_TRUE(tokensMatch("secret", "secret"));
  EXPECT_TRUE(tokensMatch("", ""));
  EXPECT_FALSE(tokensMatch("secret ", "secret"));
  EXPECT_FALSE(tokensMatch("Secret", "secret"));
  EXPECT_FALSE(tokensMatch("", "secret"));
  // Differs in the last byte only, so a comparison that stops early would miss it.
  EXPECT_FALSE(tokensMatch("secreu", "secret"));
  EXPECT_FALSE(tokensMatch("e\xCC\x81", "\xC3\xA9"));  // canonically equivalent, different bytes
}

TEST(HandshakeTest, LevelSelection) {
  EXPECT_EQ(selectLevel(std::nullopt), "default");
  EXPECT_EQ(selectLevel("debug"), "debug");
  EXPECT_EQ(selectLevel("info"), "info");
  // Level names are case-sensitive, and an unknown name falls back instead of failing.
  EXPECT_EQ(selectLevel("Debug"), "default");
  EXPECT_EQ(selectLevel("trace"), "default");
  EXPECT_EQ(selectLevel(""), "default");
}

TEST(HandshakeTest, ReadLineStopsAtTheLineFeedAndLeavesTheRest) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  ASSERT_TRUE(writeFully(writer.get(), "{\"cmd\":\"update\"}\nBUILD"));
  EXPECT_EQ(readHandshakeLine(reader.get()), "{\"cmd\":\"update\"}");
  char rest[5];
  // These five bytes are still in the socket only if the line reader took nothing beyond the line
  // feed.
  ASSERT_EQ(::read(reader.get(), rest, 5), 5);
  EXPECT_EQ(std::string(rest, 5), "BUILD");
}

TEST(HandshakeTest, ReadLineLimits) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  // The first line holds 4095 bytes before its line feed and passes; the second run reaches 4096
  // without one.
  ASSERT_TRUE(writeFully(writer.get(), std::string(4095, 'a') + "\n" + std::string(4096, 'b')));
  EXPECT_EQ(readHandshakeLine(reader.get())->size(), 4095u);
  EXPECT_FALSE(readHandshakeLine(reader.get()));  // 4096 bytes, no line feed: fails without waiting
  // The b bytes are used up by now, so closing the writer makes the next read see end of stream at
  // once.
  writer.reset();
  EXPECT_FALSE(readHandshakeLine(reader.get()));  // end of stream
}

TEST(HandshakeTest, ReadLineStopsAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  // The line stays unfinished and the writer stays open, so only the deadline can end the first
  // read.
  ASSERT_TRUE(writeFully(writer.get(), "{\"v\":"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readHandshakeLine(reader.get(), start + std::chrono::milliseconds(200)), std::nullopt);
  // This deadline has already passed, so the call gives up before it touches the socket.
  EXPECT_EQ(readHandshakeLine(reader.get(), start - std::chrono::seconds(1)), std::nullopt);
}

}  // namespace
}  // namespace mosslark::relay
