// A real systemd booted for one test: its own PID 1 with journald, D-Bus and
// logind, on a throw-away overlay of this machine's root filesystem, with the
// built programs installed at their install paths and a network of its own
// (loopback only). Commands run inside as root, or as a user in a logind
// session of their own; sockets reach the machine's loopback; files inside are
// reached through its root.
//
// tests/systemd/systemd-machine boots and tears down. It runs detached from
// the test's process tree and holds a lifeline to the test, so the machine
// goes away without a trace (processes, cgroups, mounts, directories) when the
// BootedMachine is destroyed, and also when the test process dies or is killed
// with its children.
//
// Not thread-safe: one thread drives a machine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace mosslark::testing {

class BootedMachine {
 public:
  // A booted machine, or why there is none: `skip` when systemd cannot be
  // booted here at all (no root, no systemd-nspawn, no usable cgroups, or
  // systemd-nspawn gave up: no privilege for its namespaces or mounts), else
  // `failure`.
  struct BootResult {
    std::unique_ptr<BootedMachine> machine;
    std::string skip;
    std::string failure;
  };
  static BootResult boot();

  // Powers the machine off and waits until its teardown has finished.
  ~BootedMachine();
  BootedMachine(const BootedMachine&) = delete;
  BootedMachine& operator=(const BootedMachine&) = delete;

  // From the start of systemd-nspawn to a running service manager.
  std::chrono::milliseconds bootTime() const { return bootTime_; }
  // The machine's PID 1 as this machine numbers it.
  pid_t leader() const { return leader_; }
  // The directory and cgroups that exist only while the machine does.
  const std::string& runtimeDirectory() const { return directory_; }
  const std::vector<std::string>& cgroups() const { return cgroups_; }

  // Runs a command inside as root (a clean environment; PATH is the usual
  // one, HOME /root).
  Outcome run(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(60000)) const;
  // `script` run by /bin/sh inside as root.
  Outcome shell(const std::string& script, milliseconds timeout = milliseconds(60000)) const;
  // `script` run by `su - USER -c`: the user's login shell in a logind session
  // of its own, so the user's service manager runs for as long as it does.
  Outcome login(const std::string& user, const std::string& script,
                milliseconds timeout = milliseconds(60000)) const;
  // The argument vector that runs `argv` inside as root, for programs the
  // test keeps running (RunningProgram, or clients with their own pipes).
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;

  // Adds a user with a home directory; its uid.
  uid_t addUser(const std::string& name) const;
  // Opens a login session for `user` that lasts until the returned program is
  // destroyed, and waits until the user's service manager runs.
  RunningProgram holdSession(const std::string& user, uid_t uid) const;

  // A TCP connection to the machine's loopback address; empty when refused.
  UniqueFd connect(uint16_t port) const;

  // Where the machine's own `path` is seen from this machine (root only).
  std::string hostPath(const std::string& path) const;
  // Copies a file of this machine into the machine, mode and parents made.
  bool copyIn(const std::string& from, const std::string& to, mode_t mode) const;

  // How many processes run in the machine and their total proportional set
  // size.
  struct MemoryUse {
    int processes = 0;
    uint64_t pssKib = 0;
  };
  MemoryUse memoryUse() const;

  // Where the build installs into the machine: CMAKE_INSTALL_PREFIX joined
  // with `relative` (e.g. "bin/mosslark-relay").
  static std::string installedPath(const std::string& relative);

 private:
  BootedMachine() = default;
  // Reads the supervisor's lines until one starting with any of `prefixes`;
  // the line, or none at end of output or time. Other lines are kept in
  // `messages_`.
  std::optional<std::string> readStatus(const std::vector<std::string>& prefixes, milliseconds timeout);
  // Ends the lifeline and waits for the teardown; what the supervisor said
  // besides its status lines (the console of a failed boot, warnings).
  std::string shutDown();

  std::string directory_;
  std::vector<std::string> cgroups_;
  pid_t leader_ = 0;
  std::chrono::milliseconds bootTime_{0};
  UniqueFd lifeline_;  // the supervisor's standard input; closing it tears down
  UniqueFd status_;    // the supervisor's standard output
  std::string statusBuffer_;
  std::string messages_;
  bool stopped_ = false;
};

// The text up to its first line feed (all of it when there is none).
std::string firstLine(const std::string& text);

}  // namespace mosslark::testing
