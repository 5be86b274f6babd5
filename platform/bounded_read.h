// Reading a stream or a file into memory, never more than a bound: the one way
// every program here reads a file it was given (a token, a build, a property
// list, a signing identity, trust anchors), a file other users control
// (desktop entries, icons, /proc entries), or a child's output.
//
// A file read here is a regular file unless the caller allows any kind: it is
// looked at with stat before it is opened, and opened non-blocking, so a FIFO
// or a device put in its place is refused without a wait and without opening
// a device. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "platform/result.h"

namespace mosslark {

// A limit that lets the whole stream in, for files that are trusted to be small.
inline constexpr size_t kNoReadLimit = SIZE_MAX;

// What readStream got.
struct StreamRead {
  std::string bytes;       // the first bytes, at most the limit
  bool truncated = false;  // the stream had more than the limit
  int readError = 0;       // errno of the read that ended it early (`bytes` holds what came before), else 0
};

// What readStream does with the bytes past its limit.
enum class PastTheLimit {
  kStop,   // stops at the first of them (enough to tell that there were more)
  kDrain,  // reads and drops them to the end, so that a writer never blocks on a full pipe
};

// Reads `fd` up to its end, keeping at most `limit` bytes.
StreamRead readStream(int fd, size_t limit, PastTheLimit past);

struct FileReadError {
  enum class Kind {
    kOpen,            // it could not be looked at or opened: `errorNumber`
    kRead,            // a read or fstat failed: `errorNumber`
    kNotRegularFile,  // a directory, FIFO, device or socket
    kTooLarge,        // longer than the limit
  };
  Kind kind = Kind::kOpen;
  int errorNumber = 0;

  // The system's text for `errorNumber`, "not a regular file" or "file too large".
  std::string description() const;
};

// Which files readFile accepts.
enum class FileKinds {
  kRegular,  // regular files only (symbolic links followed)
  kAny,      // also a pipe or a terminal (a token given as <(command)): opened blocking, as it is
};

// The whole file at `path`, of at most `limit` bytes: a regular file whose
// size already says it is longer is not read at all.
Result<std::string, FileReadError> readFile(const std::string& path, size_t limit,
                                            FileKinds kinds = FileKinds::kRegular);

// The same for a regular file, and the status (fstat) of the very file that
// was read, so that what was read can be told apart from a later change.
Result<std::string, FileReadError> readFile(const std::string& path, size_t limit, struct stat& status);

// At most the first `limit` bytes of the regular file at `path`, for /proc
// entries, whose size says nothing of their length.
Result<std::string, FileReadError> readFilePrefix(const std::string& path, size_t limit);

// True when `path` names a regular file (symbolic links followed).
bool isRegularFile(const std::string& path);

}  // namespace mosslark
