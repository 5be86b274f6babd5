#include "platform/socket.h"

#include <sys/time.h>

namespace mosslark {

Result<UniqueFd> makeSocket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errnoError("socket");
  return UniqueFd(fd);
}

Result<UniqueFd> acceptConnection(int listeningFd) {
  int fd = ::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errnoError("accept");
  return UniqueFd(fd);
}

bool setSocketOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool setReceiveTimeout(int fd, int seconds) {
  struct timeval timeout {};
  timeout.tv_sec = seconds;
  timeout.tv_usec = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool setReceiveTimeout(int fd, std::chrono::microseconds timeout) {
  struct timeval value {};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

void shutdownAndClose(UniqueFd socket) {
  if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace mosslark
