// Runs systemctl against one user's service manager: `--user` for the
// caller's own, `--user --machine=NAME@.host` when root acts for another user.
// Single-threaded use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/launchctl/user_domain.h"

namespace mosslark::launchctl {

// The systemctl executable: MOSSLARK_SYSTEMCTL from the environment when set
// and not empty (tests point it at a fake), else the path fixed at build time.
std::string systemctlPath();

class Systemctl {
 public:
  Systemctl(std::string path, const TargetUser& user);

  // Runs systemctl with the manager options and `arguments`, output inherited;
  // its exit status, or -1 when it could not run or was killed.
  int run(const std::vector<std::string>& arguments) const;

  struct Captured {
    int status = -1;
    std::string output;  // standard output, at most 1 MiB
  };
  // The same, with standard output captured.
  Captured capture(const std::vector<std::string>& arguments) const;

  // "systemctl --user ... ARGS" for messages.
  std::string describe(const std::vector<std::string>& arguments) const;

 private:
  std::vector<std::string> fullArguments(const std::vector<std::string>& arguments) const;

  std::string path_;
  std::vector<std::string> managerOptions_;
};

}  // namespace mosslark::launchctl
