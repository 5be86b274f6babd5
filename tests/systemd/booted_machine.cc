/*
 * Boots a systemd machine through a script, runs commands in it and tears it down. boot() stages
 * the install, starts the script as a detached supervisor on two pipes and reads its status lines
 * until it knows the leader pid, a skip or a failure. That pid then gives access to the machine's
 * network, files and processes through /proc, while commands enter through the script with the
 * machine's directory. Closing the lifeline pipe starts the teardown, and the status pipe tells
 * when it is done, so shutDown() has to close the one before it waits on the other.
 */
#include "tests/systemd/booted_machine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/io.h"
#include "platform/pipe.h"

#ifndef MOSSLARK_CMAKE_COMMAND
#error "MOSSLARK_CMAKE_COMMAND must name cmake"
#endif
#ifndef MOSSLARK_INSTALL_PREFIX
#error "MOSSLARK_INSTALL_PREFIX must name the install prefix"
#endif

namespace mosslark::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMachineScript = std::string(MOSSLARK_SOURCE_DIR) + "/tests/systemd/systemd-machine";
// util-linux's setsid: forks, and the fork starts a session of its own.
constexpr const char* kSetsid = "/usr/bin/setsid";

// The programs whose rebuild makes the staged install stale.
const char* const kInstalledPrograms[] = {"mosslark-relay", "MossLarkTunneld", "launchctl", "log",
                                          "codesign", "mosslark-tunnelctl", "mosslark-client"};

// Fresh means that the stamp exists and that neither the build's CMakeCache.txt nor a listed
// program changed after it was written.
bool stagingIsFresh(const std::string& stamp) {
  std::error_code error;
  auto madeAt = fs::last_write_time(stamp, error);
  if (error) return false;
  auto newerThanStamp = [&](const std::string& path) {
    std::error_code ignored;
    auto changed = fs::last_write_time(path, ignored);
    // A file whose time cannot be read counts as newer, so a missing program leads to a new
    // install.
    return ignored || changed > madeAt;
  };
  if (newerThanStamp(std::string(MOSSLARK_BUILD_DIR) + "/CMakeCache.txt")) return false;
  for (const char* program : kInstalledPrograms) {
    if (newerThanStamp(builtProgram(program))) return false;
  }
  return true;
}

// The build installed (stripped) into a staging directory of the build tree,
// as `cmake --install` puts it on a machine. Shared by the test processes,
// which ctest runs side by side, so made under a lock, and made again only
// when a program was rebuilt since. The error, or none.
std::optional<std::string> stageInstall(std::string& staging) {
  const std::string base = std::string(MOSSLARK_BUILD_DIR) + "/tests/systemd";
  staging = base + "/staging";
  const std::string stamp = base + "/staging.made";
  fs::create_directories(base);
  // The lock lasts until this descriptor closes on return, which covers the check, the install and
  // the stamp.
  UniqueFd lock(retryOnEintr([&] { return ::open((base + "/staging.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }));
  if (!lock || retryOnEintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) {
    return "cannot lock " + base + "/staging.lock: " + std::strerror(errno);
  }
  // Asked only with the lock held: a process that waited while another one installed finds the
  // finished tree here.
  if (stagingIsFresh(stamp)) return std::nullopt;

  std::error_code error;
  // The stamp goes first and comes back only after a successful install, so a run that is
  // interrupted or fails leaves no stamp and the next one starts over.
  fs::remove(stamp, error);
  fs::remove_all(staging, error);
  fs::create_directories(staging);
  // Where / has merged directories (/bin a link to usr/bin), the staged tree
  // has the same links, so that a program installed at /bin/NAME lands in
  // usr/bin and the overlay keeps the machine's own /bin.
  for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const fs::path onHost = fs::path("/") / top;
    std::error_code notLink;
    if (!fs::is_symlink(onHost, notLink)) continue;
    const fs::path link = fs::read_symlink(onHost);
    // The link's target is made before the link. With /bin pointing to usr/bin, this makes
    // staging/usr/bin and then staging/bin pointing to it, so an install through the link finds a
    // directory.
    fs::create_directories(fs::path(staging) / link.relative_path());
    fs::create_symlink(link, fs::path(staging) / top);
  }
  Isolation destination;
  destination.environment = {"DESTDIR=" + staging};
  Outcome installed = runToEnd({MOSSLARK_CMAKE_COMMAND, "--install", MOSSLARK_BUILD_DIR, "--strip"}, destination,
                               milliseconds(300000));
  // A run out of time ends here too, because its exit status is -1.
  if (installed.exitStatus != 0) return "cmake --install failed:\n" + installed.out + installed.err;
  writeFile(stamp, "");
  return std::nullopt;
}

// "NAME VALUE" lines: VALUE when `line` starts with `prefix`.
std::optional<std::string> after(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return line.substr(prefix.size());
}

// The text of the link, such as pid:[4026532201], is equal for two processes exactly when they
// share the namespace. None when the link cannot be read, for instance because the process has
// ended.
std::optional<std::string> namespaceOf(pid_t pid, const char* kind) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error);
  if (error) return std::nullopt;
  return target.string();
}

}  // namespace

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string BootedMachine::installedPath(const std::string& relative) {
  return std::string(MOSSLARK_INSTALL_PREFIX) + "/" + relative;
}

BootedMachine::BootResult BootedMachine::boot() {
  BootResult result;
  // Asked first, so that a machine that cannot boot systemd skips before
  // anything is installed for it.
  static const Outcome check = runToEnd({kMachineScript, "check"});
  // The outcome is static, so the check runs once per test process however many machines it boots.
  if (check.exitStatus != 0) {
    result.skip = check.out.empty() ? "systemd-machine check failed: " + check.err : firstLine(check.out);
    return result;
  }
  std::string staging;
  if (auto error = stageInstall(staging)) {
    result.failure = *error;
    return result;
  }
  // mkdtemp replaces the X's in place, so from then on this array holds the directory's real path.
  char pattern[] = "/tmp/mosslark-machine.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    result.failure = std::string("mkdtemp: ") + std::strerror(errno);
    return result;
  }
  auto lifeline = makePipe();
  auto status = makePipe();
  if (!lifeline || !status) {
    fs::remove(pattern);
    result.failure = "cannot make pipes";
    return result;
  }
  // Detached twice over (setsid forks, and the fork starts a session of its
  // own): the supervisor is no descendant of this process, so a test runner
  // that kills the test with its children leaves it to tear the machine down
  // when the lifeline ends.
  ChildProcess::Options options;
  options.path = kSetsid;
  options.arguments = {"--fork", kMachineScript, "boot", pattern, staging, "mosslark-" + std::to_string(::getpid())};
  // Standard input is the lifeline's read end: it reaches end of file once no write end is open,
  // also when this process dies without running destructors.
  options.standardInput = ChildProcess::Stream::kDescriptor;
  options.standardInputFd = lifeline.value().readEnd.get();
  options.standardOutput = ChildProcess::Stream::kDescriptor;
  options.standardOutputFd = status.value().writeEnd.get();
  // Errors share the pipe with the status lines, so readStatus() collects them in messages_ for
  // the failure text.
  options.standardError = ChildProcess::Stream::kDescriptor;
  options.standardErrorFd = status.value().writeEnd.get();
  Result<ChildProcess> detacher = ChildProcess::spawn(options);
  if (!detacher) {
    fs::remove(pattern);
    result.failure = "cannot start " + std::string(kSetsid) + ": " + detacher.error().message();
    return result;
  }
  detacher.value().wait();  // gone as soon as it has forked

  std::unique_ptr<BootedMachine> machine(new BootedMachine());
  machine->directory_ = pattern;
  machine->lifeline_ = std::move(lifeline.value().writeEnd);
  machine->status_ = std::move(status.value().readEnd);
  // This process gives up its copies of the supervisor's ends. With the status write end still
  // open here, a dead supervisor would never show as end of file and readStatus() would wait out
  // its time.
  lifeline.value().readEnd.reset();
  status.value().writeEnd.reset();

  std::optional<std::string> line = machine->readStatus({"skip: ", "failed: ", "leader "}, milliseconds(120000));
  if (!line) {
    result.failure = "systemd-machine said nothing within 120 s";
  } else if (auto reason = after(*line, "skip: ")) {
    result.skip = *reason;
  } else if (auto reason = after(*line, "failed: ")) {
    result.failure = *reason;
  } else {
    // Only the leader prefix is left at this point, so after() has a value. "leader 4321" gives
    // 4321; text that is no number gives 0, which the check below turns into a failure.
    machine->leader_ = static_cast<pid_t>(std::atoi(after(*line, "leader ")->c_str()));
    std::optional<std::string> booted = machine->readStatus({"boot-ms "}, milliseconds(10000));
    if (booted) machine->bootTime_ = milliseconds(std::atol(after(*booted, "boot-ms ")->c_str()));
    std::istringstream cgroups(readFile(machine->directory_ + "/cgroups").value_or(""));
    for (std::string cgroup; std::getline(cgroups, cgroup);) machine->cgroups_.push_back(cgroup);
    // Pid 1 is refused as well as 0: it is this machine's own init, and its /proc entries would
    // lead to the wrong root and network.
    if (machine->leader_ > 1 && booted) {
      result.machine = std::move(machine);
      return result;
    }
    result.failure = "systemd-machine gave no leader";
  }
  // The machine's console (what went wrong) comes with the teardown.
  std::string console = machine->shutDown();
  (result.skip.empty() ? result.failure : result.skip) += console.empty() ? "" : "\n" + console;
  return result;
}

BootedMachine::~BootedMachine() {
  // boot() has already shut down a machine it gives up on. A second call would wait for a
  // "stopped" line that has been read before and report a false failure.
  if (!stopped_) shutDown();
}

std::string BootedMachine::shutDown() {
  // Closing comes before the wait, since the supervisor tears down only when its input ends.
  lifeline_.reset();
  stopped_ = true;
  std::optional<std::string> stopped = readStatus({"stopped"}, milliseconds(60000));
  // End of output without "stopped" counts as a failed teardown, just as running out of time does.
  if (!stopped) ADD_FAILURE() << "the machine in " << directory_ << " was not torn down:\n" << messages_;
  if (messages_.find("warning:") != std::string::npos) ADD_FAILURE() << "teardown left something:\n" << messages_;
  return messages_;
}

std::optional<std::string> BootedMachine::readStatus(const std::vector<std::string>& prefixes, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The deadline covers all lines together: of 10000 ms, a line that takes 4000 leaves 6000 for
    // the next. Less than a whole millisecond rounds to 0 and ends the wait.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = readLine(status_.get(), left);
    if (!line) return std::nullopt;
    for (const std::string& prefix : prefixes) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    messages_ += *line + "\n";
  }
}

// Each element stays an argument of its own, so nothing needs quoting unless the command is itself
// a shell.
std::vector<std::string> BootedMachine::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {kMachineScript, "enter", directory_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

Outcome BootedMachine::run(const std::vector<std::string>& argv, milliseconds timeout) const {
  return runToEnd(inside(argv), {}, timeout);
}

Outcome BootedMachine::shell(const std::string& script, milliseconds timeout) const {
  return run({"/bin/sh", "-c", script}, timeout);
}

Outcome BootedMachine::login(const std::string& user, const std::string& script, milliseconds timeout) const {
  return run({"su", "-", user, "-c", script}, timeout);
}

uid_t BootedMachine::addUser(const std::string& name) const {
  Outcome added = run({"useradd", "--create-home", "--shell", "/bin/bash", name});
  EXPECT_EQ(added.exitStatus, 0) << added.err;
  Outcome id = run({"id", "-u", name});
  EXPECT_EQ(id.exitStatus, 0) << id.err;
  // strtoul stops at the line feed, so "1001\n" gives 1001. Without any digits it gives 0.
  return static_cast<uid_t>(std::strtoul(id.out.c_str(), nullptr, 10));
}

RunningProgram BootedMachine::holdSession(const std::string& user, uid_t uid) const {
  // exec makes sleep take the place of the user's shell, so the login stays open without a further
  // process.
  RunningProgram session = RunningProgram::start(inside({"su", "-", user, "-c", "exec sleep infinity"}));
  const std::string manager = "user@" + std::to_string(uid) + ".service";
  // Each try is a command run in the machine with its own time limit, so the wait can pass 30
  // seconds. On failure the test is marked failed but the session is still returned.
  bool running = eventually(
      [&] { return run({"systemctl", "is-active", "--quiet", manager}).exitStatus == 0; }, milliseconds(30000));
  EXPECT_TRUE(running) << manager << " did not start: " << session.drainError();
  return session;
}

UniqueFd BootedMachine::connect(uint16_t port) const {
  // Written by the thread below and read only after join(). It stays empty when the namespace
  // cannot be opened or entered.
  UniqueFd connection;
  // The network namespace belongs to the thread that enters it: a thread of
  // its own makes the socket there, and the socket stays in it.
  std::thread([&] {
    UniqueFd ns(retryOnEintr(
        [&] { return ::open(("/proc/" + std::to_string(leader_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    connection = connectLoopback(port, AF_INET6);
  }).join();
  return connection;
}

// The path is appended as it is and must start with a slash: with leader 4321, /etc/hosts becomes
// /proc/4321/root/etc/hosts.
std::string BootedMachine::hostPath(const std::string& path) const {
  return "/proc/" + std::to_string(leader_) + "/root" + path;
}

bool BootedMachine::copyIn(const std::string& from, const std::string& to, mode_t mode) const {
  std::error_code error;
  const fs::path target = hostPath(to);
  fs::create_directories(target.parent_path(), error);
  // The error is tested rather than the return value of create_directories, which is also false
  // when the directories already exist.
  if (error) return false;
  fs::copy_file(from, target, fs::copy_options::overwrite_existing, error);
  // chmod sets the exact mode, whatever the source file's mode or the umask gave the copy.
  return !error && ::chmod(target.c_str(), mode) == 0;
}

// Finds the machine's processes by comparing each pid namespace with the leader's. Proportional
// size divides a shared page among its users, so the sum does not count it once per process.
BootedMachine::MemoryUse BootedMachine::memoryUse() const {
  MemoryUse use;
  std::optional<std::string> machineNamespace = namespaceOf(leader_, "pid");
  if (!machineNamespace) return use;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    // A process that ended during the scan has no namespace to read, compares unequal and is
    // skipped.
    if (namespaceOf(pid, "pid") != machineNamespace) continue;
    ++use.processes;
    std::istringstream rollup(readFile(entry.path().string() + "/smaps_rollup").value_or(""));
    for (std::string line; std::getline(rollup, line);) {
      // The colon keeps out lines such as "Pss_Dirty:". strtoull skips the blanks before the
      // number and stops at the unit after it.
      if (auto value = after(line, "Pss:")) use.pssKib += std::strtoull(value->c_str(), nullptr, 10);
    }
  }
  return use;
}

}  // namespace mosslark::testing
