// ProcAppSource: the running apps of one user on a Linux desktop: that user's
// processes in /proc, each resolved to a freedesktop.org application ID, the
// first signal that names an installed desktop entry winning:
//   1. the systemd unit of its cgroup (app-*.scope / app-*.service),
//   2. a Flatpak sandbox's /.flatpak-info,
//   3. a Snap unit (snap.<snap>.<app>...),
//   4. GIO_LAUNCHED_DESKTOP_FILE, when GIO_LAUNCHED_DESKTOP_FILE_PID is this
//      very process (the variable is inherited by everything it starts),
//   5. its executable against the Exec and TryExec programs of regular apps.
// A process whose parent resolved to the same app is part of that instance
// and is not listed again; two launches are two entries. Processes are listed
// by ascending process ID. Processes that vanish mid-scan or cannot be read
// are left out. Nothing is kept between calls; calls may run concurrently.
#pragma once

#include <string>
#include <sys/types.h>

#include "relay/catalog/desktop_environment.h"
#include "relay/catalog/running_app_source.h"

namespace mosslark::relay {

struct ProcAppSourceOptions {
  std::string procRoot = "/proc";
  uid_t user = 0;                  // whose processes count
  DesktopEnvironment environment;  // data directories, locale, PATH
  std::string iconTheme;           // empty: read from the user's toolkit settings
};

class ProcAppSource : public RunningAppSource {
 public:
  explicit ProcAppSource(ProcAppSourceOptions options) : options_(std::move(options)) {}

  // The relay's own user and environment, over the real /proc.
  static ProcAppSource forRelayUser();

  std::vector<RunningApp> runningApplications() override;

 private:
  ProcAppSourceOptions options_;
};

}  // namespace mosslark::relay
