// DesktopEnvironment: where the relay's user keeps desktop entries, icons and
// toolkit settings, and the locale names are shown in, as the XDG base
// directory standard and the process environment say. A plain value, read
// afresh for every catalog.
#pragma once

#include <string>
#include <vector>

namespace mosslark::relay {

struct DesktopEnvironment {
  std::vector<std::string> dataDirs;    // XDG_DATA_HOME first, then XDG_DATA_DIRS, in order
  std::string configHome;               // XDG_CONFIG_HOME
  std::string home;                     // HOME
  std::string locale;                   // LC_ALL, LC_MESSAGES or LANG, e.g. "de_DE.UTF-8"
  std::vector<std::string> searchPath;  // PATH, for Exec programs named without a directory
};

// From the relay's own environment, with the XDG defaults for unset, empty or
// relative values.
DesktopEnvironment desktopEnvironmentFromProcess();

}  // namespace mosslark::relay
