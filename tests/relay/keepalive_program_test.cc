// The relay's connection sockets, read back from the running relay: a client
// that vanishes without closing (a laptop put to sleep) must be noticed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "relay_fixture.h"

namespace mosslark::testing {
namespace {

class KeepaliveTest : public RelayFixture {};

uint16_t portOf(const sockaddr_in6& address) { return ntohs(address.sin6_port); }

// A copy of the relay's own descriptor for the connection whose client end is
// `client`, taken with pidfd_getfd; invalid when there is none.
UniqueFd relayEndOf(pid_t relay, int client) {
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return UniqueFd();
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, relay, 0)));
  if (!process) return UniqueFd();
  const std::string fdDir = "/proc/" + std::to_string(relay) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return UniqueFd();
  UniqueFd found;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), std::atoi(entry->d_name), 0)));
    sockaddr_in6 peer{};
    socklen_t peerLength = sizeof peer;
    if (copy && ::getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        peer.sin6_family == AF_INET6 && portOf(peer) == portOf(local)) {
      found = std::move(copy);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

TEST_F(KeepaliveTest, AConnectionProbesAnIdleClientAndGivesUpOnUnacknowledgedData) {
  startWithLogTool("exec sleep 30\n", {"serve", "--no-auth", "--port", "0"});
  // Streaming: the connection's options were set before its handshake was read.
  UniqueFd client = open("{}");
  ASSERT_EQ(readLine(client.get()), "{\"ok\":true,\"version\":\"1.2.0\"}");
  UniqueFd relayEnd = relayEndOf(program().pid(), client.get());
  ASSERT_TRUE(relayEnd) << "no socket of the relay's for this connection";
  struct Case {
    const char* name;
    int level;
    int option;
    int value;
  } cases[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE (s)", IPPROTO_TCP, TCP_KEEPIDLE, 30},
      {"TCP_KEEPINTVL (s)", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
      {"TCP_USER_TIMEOUT (ms)", IPPROTO_TCP, TCP_USER_TIMEOUT, 60000},
  };
  for (const Case& c : cases) EXPECT_EQ(intOption(relayEnd.get(), c.level, c.option), c.value) << c.name;
}

}  // namespace
}  // namespace mosslark::testing
