#include "relay/catalog/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/io.h"
#include "platform/unique_fd.h"

namespace mosslark::relay {

namespace {

// Reads up to `limit` + 1 bytes so that the caller can tell a file that is
// exactly `limit` long from a longer one. With `refuseLarger`, a file whose
// size already says it is longer is not read at all.
std::optional<std::string> readUpTo(const std::string& path, size_t limit, bool refuseLarger, struct stat& status) {
  if (!isRegularFile(path)) return std::nullopt;
  // O_NONBLOCK: should the file be swapped for a FIFO after the check, the
  // open still returns at once and fstat below refuses it.
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (refuseLarger && static_cast<unsigned long long>(status.st_size) > limit) return std::nullopt;
  std::string content;
  char buffer[16384];
  while (content.size() <= limit) {
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> readBoundedFile(const std::string& path, size_t limit) {
  struct stat status {};
  return readBoundedFile(path, limit, status);
}

std::optional<std::string> readBoundedFile(const std::string& path, size_t limit, struct stat& status) {
  std::optional<std::string> content = readUpTo(path, limit, true, status);
  if (content && content->size() > limit) return std::nullopt;  // grew while being read
  return content;
}

std::optional<std::string> readFilePrefix(const std::string& path, size_t limit) {
  struct stat status {};
  std::optional<std::string> content = readUpTo(path, limit, false, status);
  if (content && content->size() > limit) content->resize(limit);
  return content;
}

}  // namespace mosslark::relay
