#include "platform/bounded_read.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/io.h"
#include "platform/unique_fd.h"

namespace mosslark {

namespace {

constexpr size_t kChunk = 16384;

// readStream, appending to what `read` holds.
void continueStream(int fd, size_t limit, PastTheLimit past, StreamRead& read) {
  char chunk[kChunk];
  while (true) {
    ssize_t got = readSome(fd, chunk, sizeof chunk);
    if (got < 0) {
      read.readError = errno;
      return;
    }
    if (got == 0) return;
    const size_t room = limit - read.bytes.size();
    read.bytes.append(chunk, std::min(static_cast<size_t>(got), room));
    if (static_cast<size_t>(got) > room) {
      read.truncated = true;
      if (past == PastTheLimit::kStop) return;
    }
  }
}

// The whole file or its first `limit` bytes (`prefix`); `status` gets the
// status of a regular file read.
Result<std::string, FileReadError> readBounded(const std::string& path, size_t limit, FileKinds kinds, bool prefix,
                                               struct stat& status) {
  using Kind = FileReadError::Kind;
  const bool regularOnly = kinds == FileKinds::kRegular;
  if (regularOnly) {
    if (::stat(path.c_str(), &status) != 0) return FileReadError{Kind::kOpen, errno};
    if (!S_ISREG(status.st_mode)) return FileReadError{Kind::kNotRegularFile, 0};
  }
  // O_NONBLOCK: should the file be swapped for a FIFO after the look, the
  // open still returns at once and fstat below refuses it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0);
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), flags); }));
  if (!fd) return FileReadError{Kind::kOpen, errno};
  StreamRead read;
  if (regularOnly) {
    if (::fstat(fd.get(), &status) != 0) return FileReadError{Kind::kRead, errno};
    if (!S_ISREG(status.st_mode)) return FileReadError{Kind::kNotRegularFile, 0};
    if (!prefix && static_cast<uint64_t>(status.st_size) > limit) return FileReadError{Kind::kTooLarge, 0};
    // A build of 64 MiB is read without growing its buffer again and again.
    if (!prefix) read.bytes.reserve(static_cast<size_t>(status.st_size));
  }
  continueStream(fd.get(), limit, PastTheLimit::kStop, read);
  if (read.readError != 0) return FileReadError{Kind::kRead, read.readError};
  if (read.truncated && !prefix) return FileReadError{Kind::kTooLarge, 0};  // grew while being read
  return std::move(read.bytes);
}

}  // namespace

StreamRead readStream(int fd, size_t limit, PastTheLimit past) {
  StreamRead read;
  continueStream(fd, limit, past, read);
  return read;
}

std::string FileReadError::description() const {
  switch (kind) {
    case Kind::kOpen:
    case Kind::kRead:
      return errorText(errorNumber);
    case Kind::kNotRegularFile:
      return "not a regular file";
    case Kind::kTooLarge:
      return "file too large";
  }
  return "unreadable";
}

Result<std::string, FileReadError> readFile(const std::string& path, size_t limit, FileKinds kinds) {
  struct stat status {};
  return readBounded(path, limit, kinds, false, status);
}

Result<std::string, FileReadError> readFile(const std::string& path, size_t limit, struct stat& status) {
  return readBounded(path, limit, FileKinds::kRegular, false, status);
}

Result<std::string, FileReadError> readFilePrefix(const std::string& path, size_t limit) {
  struct stat status {};
  return readBounded(path, limit, FileKinds::kRegular, true, status);
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace mosslark
