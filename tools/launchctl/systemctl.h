// Runs systemctl against one user's service manager: `--user` for the
// caller's own, `--user --machine=NAME@.host` when root acts for another user.
// Single-threaded use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/launchctl/user_domain.h"
#include "tools/launchctl/user_manager.h"

namespace mosslark::launchctl {

// The systemctl executable: MOSSLARK_SYSTEMCTL from the environment when set
// and not empty (tests point it at a fake), else the path fixed at build time.
std::string systemctlPath();

class Systemctl {
 public:
  Systemctl(std::string path, const TargetUser& user, const UserManager& manager);

  struct Outcome {
    int status = -1;     // exit status, or -1 when it could not run or was killed
    std::string errors;  // standard error, at most 64 KiB
  };
  // Runs systemctl with the manager options and `arguments`. Its standard
  // output goes to the null device and its standard error is kept, so that
  // its progress chatter ("Created symlink ...") never reaches the terminal
  // and its complaints can be reported with the failure.
  Outcome run(const std::vector<std::string>& arguments) const;

  struct Captured {
    int status = -1;
    std::string output;  // standard output, at most 1 MiB
  };
  // The same, with standard output captured and standard error inherited.
  Captured capture(const std::vector<std::string>& arguments) const;

  // "systemctl --user ... ARGS" for messages.
  std::string describe(const std::vector<std::string>& arguments) const;

  // "systemctl --user ... ARGS exited with status N" (or "could not run"),
  // then ": " and what it said on standard error, its lines joined by "; ".
  std::string describeFailure(const std::vector<std::string>& arguments, const Outcome& outcome) const;

 private:
  std::vector<std::string> fullArguments(const std::vector<std::string>& arguments) const;

  std::string path_;
  std::vector<std::string> managerOptions_;
  std::vector<std::string> environment_;
};

}  // namespace mosslark::launchctl
