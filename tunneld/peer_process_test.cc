#include "tunneld/peer_process.h"

#include <gtest/gtest.h>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mosslark::tunneld {
namespace {

// A child process that connected to us (so SO_PEERCRED names it) and waits
// until told to exit.
class ConnectedChild {
 public:
  ConnectedChild() {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract address, unique to this test process.
    const std::string name = "mosslark-peer-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener.get(), 1) != 0)
      std::abort();
    int control[2];
    if (::pipe2(control, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(1);
      ::close(control[1]);
      char ignored;
      (void)!::read(control[0], &ignored, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(control[0]);
    control_ = UniqueFd(control[1]);
    socket_ = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket_) std::abort();
  }
  ~ConnectedChild() { end(); }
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
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    const PeerProcess& process = pinned.value();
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
  ASSERT_TRUE(!pinned.ok());
  EXPECT_EQ(pinned.error(), "the connecting process has gone and its ID names a newer one");
}

TEST(PeerProcessTest, APeerThatHasGoneIsNotPinned) {
  for (bool socketPidfd : {true, false}) {
    ConnectedChild child;
    child.end();
    auto pinned = PeerProcess::pin(child.socket(), bootTimeNow(), socketPidfd);
    ASSERT_TRUE(!pinned.ok()) << socketPidfd;
    // (Its ID may even have gone to another process since.)
    const std::string why = pinned.error();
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
