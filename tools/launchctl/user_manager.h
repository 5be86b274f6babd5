// The systemd user manager that a domain's services run under, and what
// systemctl needs to reach it when the tool runs outside the user's session
// (from runuser, cron or an ssh command, without XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS): the same runtime directory and bus that a
// session would name, /run/user/UID and its "bus".
//
// Reads only the file system and the environment; single-threaded use.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "tools/launchctl/user_domain.h"

namespace mosslark::launchctl {

struct UserManager {
  // NAME=VALUE variables that systemctl gets on top of the tool's own.
  std::vector<std::string> environment;
};

// The manager of `user`'s domain, or the plain words that none is running
// (with how to keep one running without a login). A manager runs when its
// private socket, RUNTIME_DIR/systemd/private, is there; the runtime
// directory is XDG_RUNTIME_DIR for the caller's own domain when it is set,
// else /run/user/UID.
Result<UserManager, std::string> findUserManager(const TargetUser& user);

}  // namespace mosslark::launchctl
