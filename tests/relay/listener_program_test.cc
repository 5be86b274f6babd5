// The relay's listener, run as a user runs it.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include "relay_fixture.h"
#include "tests/support/process_state.h"

namespace mosslark::testing {
namespace {

class ListenerTest : public RelayFixture {};

TEST_F(ListenerTest, SystemChosenPortIsAnnouncedAndServesIPv4AndIPv6) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  EXPECT_EQ(relay_->listeningLine, "mosslark-relay: listening on port " + std::to_string(port()) + " (NO AUTH)");
  EXPECT_TRUE(program().waitForError("listening on port " + std::to_string(port())));
  for (int family : {AF_INET, AF_INET6}) {
    UniqueFd socket = open("{\"cmd\":\"nope\"}", family);
    EXPECT_EQ(readLine(socket.get()), "{\"ok\":false,\"error\":\"unknown command\"}") << family;
    EXPECT_TRUE(atEndOfStream(socket.get()));
  }
}

TEST_F(ListenerTest, WithATokenTheLineEndsWithThePortAndTheTokenIsHiddenFromPs) {
  startWithLogTool("exec sleep 30\n", {"serve", "--token", "hunter2-secret", "--port", "-0"});
  EXPECT_EQ(relay_->listeningLine, "mosslark-relay: listening on port " + std::to_string(port()));
  auto cmdline = readFile("/proc/" + std::to_string(program().pid()) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->find("hunter2"), std::string::npos);
  EXPECT_NE(cmdline->find("serve"), std::string::npos);
  // The token still works.
  UniqueFd socket = open("{\"token\":\"hunter2-secret\",\"cmd\":\"x\"}");
  EXPECT_EQ(readLine(socket.get()), "{\"ok\":false,\"error\":\"unknown command\"}");
  // Everything it logged up to and including this connection's refusal.
  EXPECT_TRUE(program().waitForError("refused connection: unknown command"));
  EXPECT_EQ(program().drainError().find("hunter2"), std::string::npos);
}

TEST_F(ListenerTest, PortInUseEndsWithTheBindMessage) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  std::string taken = std::to_string(port());
  Outcome outcome = runToEnd({builtProgram("mosslark-relay"), "serve", "--no-auth", "--port", taken});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "could not bind port " + taken + ": Address already in use\n");
}

TEST_F(ListenerTest, SilentClientsDoNotHoldUpOthers) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(connectLoopback(port()));
  UniqueFd socket = open("{\"v\":3}");
  EXPECT_EQ(readLine(socket.get()), "{\"ok\":false,\"error\":\"unsupported protocol version\"}");
  EXPECT_FALSE(program().wait(std::chrono::milliseconds(0)));
}

TEST_F(ListenerTest, StoppedAndContinuedItFinishesTheHandshakeItWasReadingAndGoesOnAccepting) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  // Half a handshake: the connection's thread sleeps in a read that has a
  // receive timeout, which a stop and continue (Ctrl-Z, fg) ends with EINTR.
  UniqueFd socket = connectLoopback(port());
  ASSERT_TRUE(sendText(socket.get(), "{\"v\":"));
  const pid_t relay = program().pid();
  auto connectionThreadReads = [&] {
    for (pid_t thread : threadsOf(relay)) {
      if (thread != relay && isWaitingForInput(relay, thread)) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(connectionThreadReads));
  auto allThreadsAre = [&](bool stopped) {
    for (pid_t thread : threadsOf(relay)) {
      if ((stateOf(relay, thread) == 'T') != stopped) return false;
    }
    return true;
  };
  program().signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return allThreadsAre(true); }));
  program().signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return allThreadsAre(false); }));
  ASSERT_TRUE(sendText(socket.get(), "3}\n"));
  EXPECT_EQ(readLine(socket.get()), "{\"ok\":false,\"error\":\"unsupported protocol version\"}");
  UniqueFd next = open("{\"cmd\":\"nope\"}");
  EXPECT_EQ(readLine(next.get()), "{\"ok\":false,\"error\":\"unknown command\"}");
  EXPECT_FALSE(program().wait(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace mosslark::testing
