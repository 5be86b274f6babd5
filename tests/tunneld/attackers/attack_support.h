// Small helpers for the attacker programs that the admission tests run: a
// Unix-socket connection and line reading with a time limit. Plain system
// calls, so that the programs stay small and do exactly what they say.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace attack {

// A connected socket, close-on-exec unless `inheritable`; -1 on failure.
inline int connectTo(const std::string& path, bool inheritable = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

inline bool sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads lines from one connection, each within a time limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line, or none at end of stream, on an error or when `limit` passes.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // True once the daemon has closed the connection.
  bool ended() const { return ended_; }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

inline bool isGreeting(const std::string& line) { return line == R"({"jsonrpc":"2.0","method":"ready"})"; }

// A line that answers a call (it carries an id).
inline bool isAnswer(const std::string& line) { return line.find("\"id\"") != std::string::npos; }

inline std::string request(const std::string& method, int id, const std::string& params = "") {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\"" + (params.empty() ? "" : ",\"params\":" + params) +
         ",\"id\":" + std::to_string(id) + "}\n";
}

// One try of an attack around an exec: a process connects to the daemon and
// forks; the child runs `child` with the connection and its result comes
// back; the parent runs `beforeExec` with the connection, then executes the
// signed `client`, the connection still open under its process ID (the
// client holds a connection of its own until the try is over). -1 when the
// child reported nothing.
inline int connectForkAndExec(const std::string& socketPath, const std::string& client,
                              const std::function<int(int fd)>& child, const std::function<void(int fd)>& beforeExec) {
  int result[2], hold[2];
  if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return -1;
  pid_t parent = ::fork();
  if (parent == 0) {
    int fd = connectTo(socketPath, /*inheritable=*/true);
    if (fd < 0) ::_exit(1);
    if (::fork() == 0) {
      int seen = child(fd);
      (void)!::write(result[1], &seen, sizeof seen);
      ::_exit(0);
    }
    beforeExec(fd);
    ::dup2(hold[0], STDIN_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(client.c_str(), client.c_str(), "--socket", socketPath.c_str(), "hold", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(result[1]);
  ::close(hold[0]);
  int seen = -1;
  if (::read(result[0], &seen, sizeof seen) != sizeof seen) seen = -1;
  ::close(result[0]);
  ::close(hold[1]);  // the signed client's hold ends
  ::waitpid(parent, nullptr, 0);
  return seen;
}

}  // namespace attack
