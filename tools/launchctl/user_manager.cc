#include "tools/launchctl/user_manager.h"

#include <cstdlib>
#include <sys/stat.h>

namespace mosslark::launchctl {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

Result<UserManager, std::string> findUserManager(const TargetUser& user) {
  const std::string sessionRuntimeDirectory = user.isCaller ? variable("XDG_RUNTIME_DIR") : "";
  const std::string runtimeDirectory =
      sessionRuntimeDirectory.empty() ? "/run/user/" + std::to_string(user.uid) : sessionRuntimeDirectory;
  if (!isSocket(runtimeDirectory + "/systemd/private")) {
    const std::string name = user.name.empty() ? std::to_string(user.uid) : user.name;
    return "no systemd user manager is running for " + name + " (uid " + std::to_string(user.uid) + "); one runs while " +
           name + " is logged in, and `loginctl enable-linger " + name + "` keeps one running without a login";
  }
  UserManager manager;
  // Root acting for another user reaches that manager through the system
  // (--machine=NAME@.host); only the caller's own systemctl needs these.
  // Within a session both are set already and stay as they are.
  if (user.isCaller && sessionRuntimeDirectory.empty()) {
    manager.environment.push_back("XDG_RUNTIME_DIR=" + runtimeDirectory);
    const std::string bus = runtimeDirectory + "/bus";
    if (variable("DBUS_SESSION_BUS_ADDRESS").empty() && isSocket(bus)) {
      manager.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
    }
  }
  return manager;
}

}  // namespace mosslark::launchctl
