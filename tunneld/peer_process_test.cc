#include "tunneld/peer_process.h"

#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace mosslark::tunneld {
namespace {

// A child process that connected to us: it creates the pair's other end
// first, so SO_PEERCRED names it, and waits until its pipe is closed.
class ConnectedChild {
 public:
  ConnectedChild() {
    int control[2];
    if (::pipe2(control, O_CLOEXEC) != 0) std::abort();
    int listening[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, listening) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The stream pair is made here, so that its credentials are the
      // child's; its one end goes to the parent over the datagram pair.
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(1);
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))];
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control_buffer;
      message.msg_controllen = sizeof control_buffer;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &pair[0], sizeof(int));
      if (::sendmsg(listening[1], &message, 0) != 1) ::_exit(1);
      ::close(control[1]);
      char ignored;
      (void)!::read(control[0], &ignored, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(control[0]);
    control_ = UniqueFd(control[1]);
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control_buffer;
    message.msg_controllen = sizeof control_buffer;
    if (::recvmsg(listening[0], &message, MSG_CMSG_CLOEXEC) != 1) std::abort();
    int received;
    std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof received);
    socket_ = UniqueFd(received);
    ::close(listening[0]);
    ::close(listening[1]);
  }
  ~ConnectedChild() {
    control_.reset();
    if (pid_ > 1) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  int socket() const { return socket_.get(); }
  // Lets the child exit and reaps it.
  void end() {
    control_.reset();
    if (pid_ > 1) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd control_;
  UniqueFd socket_;
};

TEST(PeerProcessTest, PinsTheConnectingProcessEitherWay) {
  for (bool socketPidfd : {true, false}) {
    ConnectedChild child;
    auto pinned = PeerProcess::pin(child.socket(), bootTimeNow(), socketPidfd);
    ASSERT_TRUE(std::holds_alternative<PeerProcess>(pinned)) << std::get<std::string>(pinned);
    const PeerProcess& process = std::get<PeerProcess>(pinned);
    EXPECT_EQ(process.pid(), child.pid());
    EXPECT_EQ(process.uid(), ::getuid());
    if (!socketPidfd) {
      EXPECT_EQ(process.pidfdSource(), PidfdSource::kPidfdOpen);
    }
    EXPECT_FALSE(process.ended());
    EXPECT_TRUE(process.readFile("status").has_value());
    EXPECT_NE(process.description().find("pid " + std::to_string(child.pid())), std::string::npos);

    child.end();
    EXPECT_TRUE(process.ended()) << socketPidfd;
    // Its /proc directory no longer answers, whoever has its ID now.
    EXPECT_FALSE(process.readFile("status").has_value()) << socketPidfd;
    EXPECT_FALSE(process.status("exe").has_value()) << socketPidfd;
  }
}

TEST(PeerProcessTest, WithoutASocketPidfdAProcessYoungerThanTheConnectionIsNotThePeer) {
  // As if the connection had been accepted before the child started: whoever
  // holds that process ID now cannot have connected.
  const auto acceptedAt = bootTimeNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few clock ticks
  ConnectedChild child;
  auto pinned = PeerProcess::pin(child.socket(), acceptedAt, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(pinned));
  EXPECT_EQ(std::get<std::string>(pinned), "the connecting process has gone and its ID names a newer one");
}

TEST(PeerProcessTest, APeerThatHasGoneIsNotPinned) {
  for (bool socketPidfd : {true, false}) {
    ConnectedChild child;
    child.end();
    auto pinned = PeerProcess::pin(child.socket(), bootTimeNow(), socketPidfd);
    ASSERT_TRUE(std::holds_alternative<std::string>(pinned)) << socketPidfd;
    // (Its ID may even have gone to another process since.)
    const std::string why = std::get<std::string>(pinned);
    EXPECT_TRUE(why == "the client has gone" || why == "the connecting process has gone and its ID names a newer one")
        << socketPidfd << ": " << why;
  }
}

TEST(PeerProcessTest, ControlCharactersAreEscapedForTheLog) {
  EXPECT_EQ(escapeControlCharacters("/tmp/a b/c"), "/tmp/a b/c");
  EXPECT_EQ(escapeControlCharacters("/tmp/x\nrefused client (pid 1)"), "/tmp/x\\x0arefused client (pid 1)");
  EXPECT_EQ(escapeControlCharacters(std::string("a\0b\x7f\\", 5)), "a\\x00b\\x7f\\x5c");
}

}  // namespace
}  // namespace mosslark::tunneld
