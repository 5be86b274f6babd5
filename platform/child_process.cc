#include "platform/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/io.h"
#include "platform/pipe.h"

extern char** environ;

namespace mosslark {

namespace {

// posix_spawn file actions and attributes, released when the launch is over.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Points `target` (1 or 2) at the null device or at a new pipe's writing end;
  // the reading end goes to `readEnd`. False when the pipe cannot be made.
  bool route(ChildProcess::Output mode, int target, UniqueFd& readEnd, UniqueFd& writeEnd, SystemError& error) {
    switch (mode) {
      case ChildProcess::Output::kInherit:
        return true;
      case ChildProcess::Output::kNullDevice:
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
        return true;
      case ChildProcess::Output::kPipe: {
        auto pipe = makePipe();
        if (!pipe) {
          error = pipe.error();
          return false;
        }
        readEnd = std::move(pipe.value().readEnd);
        writeEnd = std::move(pipe.value().writeEnd);
        // dup2 clears close-on-exec on the copy only; the original stays closed
        // for the child.
        posix_spawn_file_actions_adddup2(&actions_, writeEnd.get(), target);
        return true;
      }
    }
    return true;
  }

  // Runs after the routing above, so the pipes' copies at 1 and 2 stay.
  void closeFrom(int lowest) { posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The inherited environment with `additions` (NAME=VALUE) in place of the
// variables they name. The pointers stay valid while `additions` and the
// process environment are unchanged.
std::vector<char*> environmentWith(const std::vector<std::string>& additions) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view name = nameOf(*entry);
    bool replaced = false;
    for (const std::string& addition : additions) replaced = replaced || nameOf(addition) == name;
    if (!replaced) entries.push_back(*entry);
  }
  for (const std::string& addition : additions) entries.push_back(const_cast<char*>(addition.c_str()));
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const Options& options) {
  SpawnSetup setup;
  SystemError error;
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!setup.route(options.standardOutput, STDOUT_FILENO, outRead, outWrite, error)) return error;
  if (!setup.route(options.standardError, STDERR_FILENO, errRead, errWrite, error)) return error;
  if (options.closeOtherDescriptors) setup.closeFrom(STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(options.path.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> environment;
  if (!options.environment.empty()) environment = environmentWith(options.environment);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.path.c_str(), setup.actions(), setup.attributes(), argv.data(),
                         environment.empty() ? environ : environment.data());
  if (rc != 0) return SystemError{"posix_spawn", rc};
  // Only the child keeps the writing ends, so readers see end of file when it ends.
  return ChildProcess(pid, std::move(outRead), std::move(errRead));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      waitStatus_(std::exchange(other.waitStatus_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !waitStatus_) isRunning();
    pid_ = std::exchange(other.pid_, -1);
    waitStatus_ = std::exchange(other.waitStatus_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waitStatus_) isRunning();
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !waitStatus_) ::kill(pid_, SIGTERM);
}

int ChildProcess::wait() {
  if (waitStatus_) return *waitStatus_;
  int status = 0;
  pid_t rc = retryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
  waitStatus_ = rc == pid_ ? status : -1;
  return *waitStatus_;
}

bool ChildProcess::isRunning() {
  if (pid_ <= 0 || waitStatus_) return false;
  int status = 0;
  pid_t rc = retryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (rc == 0) return true;
  waitStatus_ = rc == pid_ ? status : -1;
  return false;
}

std::optional<int> ChildProcess::runQuietly(const std::string& path, const std::vector<std::string>& arguments) {
  auto child = spawn({path, arguments, Output::kNullDevice, Output::kNullDevice});
  if (!child) return std::nullopt;
  return child.value().wait();
}

std::optional<int> ChildProcess::exitStatus(int waitStatus) {
  if (waitStatus >= 0 && WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  return std::nullopt;
}

}  // namespace mosslark
