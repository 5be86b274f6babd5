// RunningAppSource: the narrow seam between the catalog and the machine: a
// snapshot of the running applications, one entry per app instance, in a
// stable order for the call. The real source reads /proc and the desktop
// entries (proc_app_source.h); tests give a fixed list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mosslark::relay {

// One running application as the source sees it, before the catalog's rules.
struct RunningApp {
  bool regular = false;                       // shown in a dock or task bar
  std::optional<std::string> bundleId = {};        // the application ID
  std::optional<std::string> localizedName = {};
  std::optional<std::string> executablePath = {};
  std::optional<std::string> iconPath = {};        // an icon file that renderIconPNG can draw
};

class RunningAppSource {
 public:
  virtual ~RunningAppSource() = default;
  // A fresh snapshot; never fails (what cannot be read is left out). May be
  // called from several threads at once.
  virtual std::vector<RunningApp> runningApplications() = 0;
};

// A source that returns the list it was given, for tests and benchmarks.
class FixedAppSource : public RunningAppSource {
 public:
  explicit FixedAppSource(std::vector<RunningApp> apps) : apps_(std::move(apps)) {}
  std::vector<RunningApp> runningApplications() override { return apps_; }

 private:
  std::vector<RunningApp> apps_;
};

}  // namespace mosslark::relay
