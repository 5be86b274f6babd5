// PeerProcess: the process at the other end of a client connection, pinned
// for as long as the connection lasts, so that everything the daemon reads
// about it under /proc is about that very process and never about a later one
// that was given the same process ID.
//
// The pin is a pidfd plus a descriptor of the /proc/PID directory. The pidfd
// comes from the socket (SO_PEERPIDFD, Linux 6.5 and later) or, on older
// kernels, from pidfd_open on the process ID that SO_PEERCRED names; then the
// process behind it must have started no later than the connection was
// accepted, or the ID already names another process. The directory is opened
// after the pidfd and checked against it: while the pidfd's process has not
// ended, its ID cannot name anyone else, so the directory is that process's.
// Files opened through the directory fail once the process is gone.
//
// Not thread-safe: one connection's thread owns its PeerProcess.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace mosslark::tunneld {

// A file as the kernel knows it, whatever its path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
};

// Where the pidfd came from.
enum class PidfdSource { kSocket, kPidfdOpen };

// Time on the clock /proc/PID/stat counts start times on (CLOCK_BOOTTIME).
std::chrono::nanoseconds bootTimeNow();

class PeerProcess {
 public:
  // Pins the peer of the connected Unix socket `socketFd`, accepted at
  // `acceptedAt` (bootTimeNow()). `allowSocketPidfd` false takes the path of
  // kernels without SO_PEERPIDFD (for tests). The text says why it could not.
  static Result<PeerProcess, std::string> pin(int socketFd, std::chrono::nanoseconds acceptedAt,
                                                    bool allowSocketPidfd = true);

  PeerProcess(PeerProcess&&) = default;
  PeerProcess& operator=(PeerProcess&&) = default;

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  PidfdSource pidfdSource() const { return source_; }
  // Becomes readable (POLLIN) when the process ends.
  int pidfd() const { return pidfd_.get(); }

  // True once the process has ended (a zombie included).
  bool ended() const;

  // The content of /proc/PID/`name`, up to `limit` bytes; none when it cannot
  // be read (the process is gone) or is longer than the limit.
  std::optional<std::string> readFile(const char* name, size_t limit = 1 << 20) const;
  // Opens /proc/PID/`name` (for example "exe", or "map_files/RANGE").
  UniqueFd open(const std::string& name) const;
  // stat of what /proc/PID/`name` leads to; none when it cannot.
  std::optional<struct stat> status(const std::string& name) const;
  // The target of the link /proc/PID/`name`, or none.
  std::optional<std::string> readLink(const char* name) const;

  // "pid N, uid U, PATH" for the log; the path as the kernel names the
  // executable now, with control characters escaped.
  std::string description() const;

 private:
  PeerProcess(pid_t pid, uid_t uid, PidfdSource source, UniqueFd pidfd, UniqueFd procDir)
      : pid_(pid), uid_(uid), source_(source), pidfd_(std::move(pidfd)), procDir_(std::move(procDir)) {}

  pid_t pid_;
  uid_t uid_;
  PidfdSource source_;
  UniqueFd pidfd_;
  UniqueFd procDir_;
};

// The text with every byte below 0x20 and 0x7f written as \xNN, so that what
// a client chose (a file name) cannot forge lines of the log.
std::string escapeControlCharacters(std::string_view text);

}  // namespace mosslark::tunneld
