#include "platform/io.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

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
  EXPECT_FALSE(writeFully(pipe.value().writeEnd.get(), "hello"));
  EXPECT_EQ(errno, EPIPE);
}

TEST(IoTest, DescriptorsAreCloseOnExecFromBirth) {
  auto pipe = makePipe();
  auto socket = makeSocket(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(socket.ok());
  for (int fd : {pipe.value().readEnd.get(), pipe.value().writeEnd.get(), socket.value().get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}

}  // namespace
}  // namespace mosslark
