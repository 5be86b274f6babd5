// UniqueFd: sole owner of one file descriptor, closed when the owner goes away.
// Move-only. Not thread-safe: one thread owns a UniqueFd at a time.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace mosslark {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (never retried: on Linux the descriptor is
  // gone even when close reports EINTR) and takes `fd`. Keeps errno.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int savedErrno = errno;
      ::close(fd_);
      errno = savedErrno;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace mosslark
