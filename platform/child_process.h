// ChildProcess: one child started with posix_spawn from an explicit path and
// argument vector, never through a shell. The child starts with default signal
// dispositions and an empty signal mask; its standard output and standard error
// go where the options say, and it inherits no other descriptor of ours (all of
// ours are close-on-exec). Standard input, environment (with the additions the
// options name) and working directory are inherited.
//
// A ChildProcess is owned by one thread at a time. A child that is never waited
// for is reaped by the destructor only if it has already ended.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace mosslark {

class ChildProcess {
 public:
  enum class Output { kInherit, kNullDevice, kPipe };

  struct Options {
    std::string path;                     // executable, used as given
    std::vector<std::string> arguments;   // after argv[0], which is `path`
    Output standardOutput = Output::kInherit;
    Output standardError = Output::kInherit;
    // NAME=VALUE entries the child gets on top of the inherited environment,
    // each replacing a variable of the same name.
    std::vector<std::string> environment = {};
    // Closes every descriptor above standard error in the child, also those a
    // library opened without close-on-exec: for children that must inherit
    // nothing of ours whatever other code in the process does.
    bool closeOtherDescriptors = false;
  };

  // Starts the child. The error is posix_spawn's (for example ENOENT when the
  // executable is missing).
  static Result<ChildProcess> spawn(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Reading ends of the pipes asked for in the options (invalid otherwise).
  UniqueFd takeStandardOutput() { return std::move(stdout_); }
  UniqueFd takeStandardError() { return std::move(stderr_); }

  // Sends SIGTERM unless the child has already been reaped; harmless when it
  // has already ended.
  void terminate();

  // Blocks until the child has ended; its wait status (as waitpid gives it).
  int wait();

  // True while the child has not ended (reaps it without blocking once it has).
  bool isRunning();

  // The exit status when the child exited normally, else none.
  static std::optional<int> exitStatus(int waitStatus);

  // Runs `path` with `arguments`, both output streams on the null device, and
  // waits for it: its wait status, or none when it could not be started.
  static std::optional<int> runQuietly(const std::string& path, const std::vector<std::string>& arguments);

 private:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  std::optional<int> waitStatus_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace mosslark
