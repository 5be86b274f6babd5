#include "tunneld/peer_process.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/bounded_read.h"
#include "platform/io.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace mosslark::tunneld {

namespace {

// The peer's pidfd from the socket, or an invalid descriptor where the kernel
// has no such option.
UniqueFd socketPidfd(int socketFd) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0) return UniqueFd();
  UniqueFd owned(pidfd);
  // The kernel makes it close-on-exec already; make sure of it.
  ::fcntl(owned.get(), F_SETFD, FD_CLOEXEC);
  return owned;
}

UniqueFd openPidfd(pid_t pid) {
  // pidfds are close-on-exec from birth.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool pidfdEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return retryOnEintr([&] { return ::poll(&entry, 1, 0); }) != 0;
}

// The start time in /proc/PID/stat (field 22), in clock ticks since boot.
std::optional<unsigned long long> startTicks(const std::string& stat) {
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted from the last closing parenthesis, which ends it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* cursor = stat.c_str() + close + 1;
  // Fields 3 to 21, then the start time.
  for (int field = 3; field <= 21; ++field) {
    while (*cursor == ' ') ++cursor;
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  unsigned long long ticks = 0;
  if (std::sscanf(cursor, " %llu", &ticks) != 1) return std::nullopt;
  return ticks;
}

}  // namespace

std::chrono::nanoseconds bootTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Result<PeerProcess, std::string> PeerProcess::pin(int socketFd, std::chrono::nanoseconds acceptedAt,
                                                        bool allowSocketPidfd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::string("cannot read the client's credentials");
  }
  // 0: the peer lives in a process-ID namespace the daemon cannot see into.
  if (credentials.pid <= 0) return std::string("the client's process is not visible to the daemon");

  PidfdSource source = PidfdSource::kSocket;
  UniqueFd pidfd;
  if (allowSocketPidfd) {
    pidfd = socketPidfd(socketFd);
    if (!pidfd && errno == ESRCH) return std::string("the client has gone");
  }
  if (!pidfd) {
    source = PidfdSource::kPidfdOpen;
    pidfd = openPidfd(credentials.pid);
    if (!pidfd) return std::string("the client has gone");
  }

  const std::string path = "/proc/" + std::to_string(credentials.pid);
  UniqueFd procDir(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!procDir || pidfdEnded(pidfd.get())) return std::string("the client has gone");
  PeerProcess process(credentials.pid, credentials.uid, source, std::move(pidfd), std::move(procDir));

  if (source == PidfdSource::kPidfdOpen) {
    // The connecting process may have ended before its ID was looked up, and
    // the ID been given to a newer process since: one that started after the
    // connection was accepted cannot be the one that connected.
    std::optional<std::string> stat = process.readFile("stat");
    std::optional<unsigned long long> started = stat ? startTicks(*stat) : std::nullopt;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!started || ticksPerSecond <= 0) return std::string("the client has gone");
    const auto acceptedTicks = static_cast<unsigned long long>(acceptedAt.count() / (1000000000LL / ticksPerSecond));
    if (*started > acceptedTicks) return std::string("the connecting process has gone and its ID names a newer one");
  }
  return process;
}

bool PeerProcess::ended() const { return pidfdEnded(pidfd_.get()); }

UniqueFd PeerProcess::open(const std::string& name) const {
  return UniqueFd(retryOnEintr([&] { return ::openat(procDir_.get(), name.c_str(), O_RDONLY | O_CLOEXEC); }));
}

std::optional<std::string> PeerProcess::readFile(const char* name, size_t limit) const {
  UniqueFd file = open(name);
  if (!file) return std::nullopt;
  StreamRead read = readStream(file.get(), limit, PastTheLimit::kStop);
  if (read.readError != 0 || read.truncated) return std::nullopt;
  return std::move(read.bytes);
}

std::optional<struct stat> PeerProcess::status(const std::string& name) const {
  struct stat result {};
  if (::fstatat(procDir_.get(), name.c_str(), &result, 0) != 0) return std::nullopt;
  return result;
}

std::optional<std::string> PeerProcess::readLink(const char* name) const {
  char target[4096];
  ssize_t length = ::readlinkat(procDir_.get(), name, target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

std::string PeerProcess::description() const {
  return "pid " + std::to_string(pid_) + ", uid " + std::to_string(uid_) + ", " +
         escapeControlCharacters(readLink("exe").value_or("(gone)"));
}

std::string escapeControlCharacters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      escaped += code;
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace mosslark::tunneld
