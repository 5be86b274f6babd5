// The handshake and its replies over real sockets.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "relay_fixture.h"

namespace mosslark::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kAccepted = "{\"ok\":true,\"version\":\"1.2.0\"}";
std::string errorReply(const std::string& message) { return "{\"ok\":false,\"error\":\"" + message + "\"}"; }

class HandshakeTest : public RelayFixture {};

struct Case {
  std::string handshake;
  std::string reply;  // first line
};

void expectReplies(HandshakeTest& test, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    UniqueFd socket = test.open(c.handshake);
    EXPECT_EQ(readLine(socket.get()), c.reply) << c.handshake;
    if (c.reply != kAccepted) {
      EXPECT_TRUE(atEndOfStream(socket.get())) << c.handshake;
    }
  }
}

TEST_F(HandshakeTest, ChecksRunInOrderOnARelayWithAToken) {
  startWithLogTool("exec sleep 30\n", {"serve", "--token", "tok", "--port", "0"});
  expectReplies(*this, {
      {"{\"v\":1,\"token\":\"tok\",\"level\":\"debug\"}", kAccepted},
      {"{\"v\":null,\"token\":\"tok\"}", kAccepted},
      {"{\"token\":\"tok\",\"cmd\":null}", kAccepted},
      {"{\"token\":\"tok\"}\r", kAccepted},
      {"{\"v\":2}", errorReply("unsupported protocol version")},
      {"{\"v\":0,\"token\":\"tok\"}", errorReply("unsupported protocol version")},
      {"{\"v\":-1,\"token\":\"bad\"}", errorReply("unsupported protocol version")},
      {"{\"v\":\"1\"}", errorReply("malformed handshake")},
      {"{\"token\":5}", errorReply("malformed handshake")},
      {"[]", errorReply("malformed handshake")},
      {"", errorReply("malformed handshake")},
      {"{\"v\":1", errorReply("malformed handshake")},
      {"{}", errorReply("invalid token")},
      {"{\"token\":\"\"}", errorReply("invalid token")},
      {"{\"token\":\"tok \"}", errorReply("invalid token")},
      {"{\"token\":\"TOK\"}", errorReply("invalid token")},
      {"{\"token\":\"bad\",\"cmd\":\"zzz\"}", errorReply("invalid token")},
      {"{\"token\":\"tok\",\"cmd\":\"\"}", errorReply("unknown command")},
      {"{\"token\":\"tok\",\"cmd\":\"APPS\"}", errorReply("unknown command")},
      {"{\"token\":\"tok\",\"cmd\":\"stream\"}", errorReply("unknown command")},
  });
  EXPECT_TRUE(program().waitForError("refused connection: invalid token"));
}

TEST_F(HandshakeTest, ARelayWithoutATokenAcceptsAnyOrNone) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  expectReplies(*this, {
      {"{}", kAccepted},
      {"{\"token\":\"whatever\"}", kAccepted},
  });
}

TEST_F(HandshakeTest, LineLengthLimit) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  std::string padded = "{\"pad\":\"" + std::string(4095 - 10, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 4095u);
  UniqueFd full = open(padded);
  EXPECT_EQ(readLine(full.get()), kAccepted);

  UniqueFd over = connectLoopback(port());
  auto start = steady_clock::now();
  ASSERT_TRUE(sendText(over.get(), std::string(4096, ' ')));
  EXPECT_EQ(readLine(over.get()), errorReply("handshake timeout"));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));  // did not wait for more data
  EXPECT_TRUE(atEndOfStream(over.get()));
}

// Both waits run at once so the suite pays the five seconds only once.
TEST_F(HandshakeTest, SilenceOrAStallMidLineTimesOutAfterFiveSeconds) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  UniqueFd silent = connectLoopback(port());
  UniqueFd stalled = connectLoopback(port());
  ASSERT_TRUE(sendText(stalled.get(), "{\"v\":"));
  auto start = steady_clock::now();
  EXPECT_EQ(readLine(silent.get(), milliseconds(8000)), errorReply("handshake timeout"));
  EXPECT_EQ(readLine(stalled.get(), milliseconds(8000)), errorReply("handshake timeout"));
  EXPECT_GE(steady_clock::now() - start, milliseconds(4500));
  EXPECT_TRUE(atEndOfStream(silent.get()));
}

// A byte every two seconds never lets a single read wait five, but the whole
// handshake has ten seconds from the accept.
TEST_F(HandshakeTest, ATrickleCannotStretchTheHandshakePastTenSeconds) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  UniqueFd trickling = connectLoopback(port());
  auto start = steady_clock::now();
  std::optional<std::string> reply;
  while (!reply && steady_clock::now() - start < std::chrono::seconds(30)) {
    ::send(trickling.get(), " ", 1, MSG_NOSIGNAL);
    reply = readLine(trickling.get(), milliseconds(2000));
  }
  EXPECT_EQ(reply, errorReply("handshake timeout"));
  EXPECT_GE(steady_clock::now() - start, milliseconds(9500));
  EXPECT_TRUE(atEndOfStream(trickling.get()));
}

TEST_F(HandshakeTest, AClientThatClosesItsSideEarlyStillGetsTheTimeoutLine) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  UniqueFd socket = connectLoopback(port());
  ASSERT_TRUE(sendText(socket.get(), "{\"v\":1}"));
  ::shutdown(socket.get(), SHUT_WR);
  EXPECT_EQ(readLine(socket.get(), milliseconds(2000)), errorReply("handshake timeout"));
  EXPECT_TRUE(atEndOfStream(socket.get()));
}

}  // namespace
}  // namespace mosslark::testing
