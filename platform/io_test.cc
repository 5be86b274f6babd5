#include "platform/io.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/pipe.h"
#include "platform/socket.h"

namespace mosslark {
namespace {

TEST(IoTest, WriteFullyFinishesWritesLargerThanThePipe) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  std::string payload(1 << 20, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = readSome(pipe.value().readEnd.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(writeFully(pipe.value().writeEnd.get(), payload));
  pipe.value().writeEnd.reset();
  reader.join();
  EXPECT_EQ(received, payload);
}

TEST(IoTest, WriteFullyFailsOnAClosedPeer) {
  std::signal(SIGPIPE, SIG_IGN);
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  pipe.value().readEnd.reset();
  Result<void> written = writeFully(pipe.value().writeEnd.get(), "hello");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().errorNumber, EPIPE);
}

// Runs `make` on a thread of its own on which marking a descriptor
// close-on-exec after its birth (fcntl F_SETFD, ioctl FIOCLEX) fails with
// EPERM: what is close-on-exec afterwards was made so by the call that
// created it, with no moment in which a child spawned by another thread could
// inherit it.
void withoutLateCloseOnExec(const std::function<void()>& make) {
  std::thread([&] {
#if defined(__x86_64__)
    constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "name this architecture's AUDIT_ARCH"
#endif
    constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
    sock_filter program[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 2),
        /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFD, 3, 4),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
        /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FIOCLEX, 0, 1),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, kDeny),
        /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without SECCOMP_FILTER_FLAG_TSYNC the filter binds this thread only.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter), 0) << std::strerror(errno);
    int probe = ::dup(STDERR_FILENO);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(::fcntl(probe, F_SETFD, FD_CLOEXEC), -1) << "the filter lets late marking through";
    EXPECT_EQ(::ioctl(probe, FIOCLEX), -1) << "the filter lets late marking through";
    ::close(probe);
    make();
  }).join();
}

TEST(IoTest, DescriptorsAreCloseOnExecFromBirth) {
  std::optional<Pipe> pipe;
  std::optional<UniqueFd> listening, connected, accepted;
  withoutLateCloseOnExec([&] {
    auto made = makePipe();
    ASSERT_TRUE(made.ok()) << made.error().message();
    pipe.emplace(std::move(made.value()));
    auto listener = makeSocket(AF_INET, SOCK_STREAM);
    auto client = makeSocket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(listener.ok() && client.ok());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.value().get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.value().get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.value().get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(client.value().get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    auto taken = acceptConnection(listener.value().get());
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    listening.emplace(std::move(listener.value()));
    connected.emplace(std::move(client.value()));
    accepted.emplace(std::move(taken.value()));
  });
  ASSERT_TRUE(pipe && accepted);
  struct Case {
    const char* name;
    int fd;
  } cases[] = {
      {"pipe read end", pipe->readEnd.get()},
      {"pipe write end", pipe->writeEnd.get()},
      {"socket", listening->get()},
      {"connected socket", connected->get()},
      {"accepted socket", accepted->get()},
  };
  for (const Case& c : cases) EXPECT_TRUE(::fcntl(c.fd, F_GETFD) & FD_CLOEXEC) << c.name;
}

}  // namespace
}  // namespace mosslark
