// The relay under the limits a real machine sets: out of descriptors, out of
// threads. A shortage ends or refuses single connections, never the relay.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace mosslark::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUnknownCommand = "{\"ok\":false,\"error\":\"unknown command\"}";

Isolation logToStandardError() {
  Isolation isolation;
  isolation.environment = {"MOSSLARK_LOG_STDERR=1"};
  return isolation;
}

// A well-behaved client gets its answer.
void expectServed(uint16_t port) {
  UniqueFd client = connectLoopback(port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(sendText(client.get(), "{\"cmd\":\"nope\"}\n"));
  EXPECT_EQ(readLine(client.get(), milliseconds(20000)), kUnknownCommand);
}

// True when the relay has closed the connection without a word.
bool closedWithoutReply(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string limitLine(pid_t pid, const std::string& name) {
  std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits").value_or("");
  size_t at = limits.find(name);
  return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
}

TEST(ResourceShortageTest, TheDescriptorLimitIsRaisedToTheHardLimitAtStart) {
  StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"}, {}, {"/usr/bin/prlimit", "--nofile=64:4096", "--"});
  ASSERT_NE(relay.port, 0) << relay.listeningLine << relay.program.drainError();
  std::string line = limitLine(relay.program.pid(), "Max open files");
  EXPECT_NE(line.find(" 4096 "), std::string::npos) << line;
  EXPECT_EQ(line.find(" 64 "), std::string::npos) << line;
}

TEST(ResourceShortageTest, OutOfDescriptorsItWaitsAndGoesOnAccepting) {
  // A hard limit too, since the relay raises its soft limit to the hard one.
  StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"}, logToStandardError(),
                                  {"/usr/bin/prlimit", "--nofile=16:16", "--"});
  ASSERT_NE(relay.port, 0) << relay.listeningLine << relay.program.drainError();
  // Silent clients hold a descriptor each until their handshake times out;
  // more of them than the relay may hold wait in the listen queue.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(connectLoopback(relay.port));
    ASSERT_TRUE(silent.back().valid()) << i;
  }
  ASSERT_TRUE(relay.program.waitForError("accept() failed: Too many open files, retrying"))
      << relay.program.drainError();
  silent.clear();
  expectServed(relay.port);
  EXPECT_FALSE(relay.program.wait(milliseconds(0))) << relay.program.drainError();
}

TEST(ResourceShortageTest, AConnectionWhoseThreadCannotStartIsClosedAndTheRelayGoesOn) {
  // RLIMIT_NPROC counts every thread of the user and binds only users
  // without privileges: the relay runs as a user of its own, from a copy
  // that user may read.
  TempDir dir;
  const std::string relayCopy = dir / "mosslark-relay";
  fs::copy_file(builtProgram("mosslark-relay"), relayCopy);
  const std::string user = std::to_string(3000000 + ::getpid());
  StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"}, logToStandardError(),
                                  {"/usr/bin/prlimit", "--nproc=8:8", "--", "/usr/bin/setpriv", "--reuid=" + user,
                                   "--regid=" + user, "--clear-groups", "--"},
                                  relayCopy);
  ASSERT_NE(relay.port, 0) << relay.listeningLine << relay.program.drainError();

  // More silent clients than the user may have threads: those the relay
  // started a thread for wait in their handshake; the others are closed at
  // once, without a reply.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(connectLoopback(relay.port));
    ASSERT_TRUE(clients.back().valid()) << i;
  }
  auto refusedCount = [&] {
    return std::count_if(clients.begin(), clients.end(), [](const UniqueFd& c) { return closedWithoutReply(c.get()); });
  };
  ASSERT_TRUE(eventually([&] { return refusedCount() > 0; })) << relay.program.drainError();
  EXPECT_LT(refusedCount(), 16) << "no connection got a thread";
  EXPECT_TRUE(relay.program.waitForError("could not start a connection thread: Resource temporarily unavailable"))
      << relay.program.drainError();
  // The waiting connections' threads end once their clients have gone,
  // which may come after the next connection is accepted: that one is then
  // closed too, and a later one is served.
  clients.clear();
  EXPECT_TRUE(eventually([&] {
    UniqueFd client = connectLoopback(relay.port);
    return client.valid() && sendText(client.get(), "{\"cmd\":\"nope\"}\n") &&
           readLine(client.get(), milliseconds(20000)) == kUnknownCommand;
  })) << relay.program.drainError();
  EXPECT_FALSE(relay.program.wait(milliseconds(0))) << relay.program.drainError();
}

}  // namespace
}  // namespace mosslark::testing
