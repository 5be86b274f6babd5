// DesktopEntryIndex: the desktop entries installed for the relay's user, by
// application ID (the desktop-file ID without ".desktop"), derived as
// freedesktop.org desktop entries define it: a file's path below a data directory's
// "applications" folder with "/" turned into "-"; the first data directory
// that has an ID wins (so a user's own copy, even a Hidden one, shadows the
// system's). Built afresh per catalog; immutable afterwards.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relay/catalog/desktop_entry.h"

namespace mosslark::relay {

class DesktopEntryIndex {
 public:
  // Reads every *.desktop file below dataDir/applications for each of
  // `dataDirs`; unreadable, oversized or malformed files are skipped. Exec and
  // TryExec programs of regular apps are resolved (along `searchPath` when
  // they name no directory) so that running executables can be matched.
  static DesktopEntryIndex scan(const std::vector<std::string>& dataDirs, std::string_view locale,
                                const std::vector<std::string>& searchPath);

  const DesktopEntry* find(std::string_view applicationId) const;

  // The application ID of a desktop file below one of the applications
  // folders; none for a file elsewhere or not named *.desktop.
  std::optional<std::string> idForFile(std::string_view path) const;

  // The one regular app whose Exec or TryExec program is the executable at
  // `canonicalPath`; none when no app or more than one claims it.
  std::optional<std::string> idForExecutable(const std::string& canonicalPath) const;

 private:
  std::vector<std::string> applicationDirs_;
  std::map<std::string, DesktopEntry, std::less<>> entries_;
  std::map<std::string, std::set<std::string>> appsByExecutable_;
};

// `path` with every symbolic link resolved, or `path` itself when that fails.
std::string canonicalOrSame(const std::string& path);

}  // namespace mosslark::relay
