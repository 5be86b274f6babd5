/*
 * Reads the desktop entries below a list of data directories and answers which application a file
 * or an executable belongs to. scan() works in two passes: the first fills the entries by ID, the
 * second resolves the programs of the regular apps among them into a map from executable to IDs.
 * The second pass has to wait for the first, since only then is it settled which copy of an ID
 * counts. The lookups afterwards just read these maps and the list of applications folders.
 */
#include "relay/catalog/desktop_entry_index.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/bounded_read.h"

namespace mosslark::relay {

namespace {

namespace fs = std::filesystem;

// Bounds on what one scan visits, so that a pathological tree (a link loop,
// millions of files) costs a bounded time.
constexpr int kMaxDepth = 8;
// Counted afresh for each data directory, over its whole tree: folders and files of other kinds
// count too, not just desktop files.
constexpr size_t kMaxFilesPerDir = 20000;

constexpr std::string_view kSuffix = ".desktop";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "sub/org.example.App.desktop" -> "sub-org.example.App".
std::optional<std::string> idFromRelativePath(std::string_view relative) {
  // A file named just ".desktop" would leave an empty ID, so it gives none.
  if (!endsWith(relative, kSuffix) || relative.size() == kSuffix.size()) return std::nullopt;
  std::string id(relative.substr(0, relative.size() - kSuffix.size()));
  for (char& c : id) {
    if (c == '/') c = '-';
  }
  return id;
}

// The executable a program word names, resolved; none when there is none.
std::optional<std::string> resolveProgram(const std::string& program, const std::vector<std::string>& searchPath) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    // A relative path with a slash, such as "bin/app", depends on a working directory that is not
    // known here, so it names nothing.
    if (program.front() != '/') return std::nullopt;
    return canonicalOrSame(program);
  }
  for (const std::string& dir : searchPath) {
    std::string candidate = dir + "/" + program;
    // The first match along the path wins, as in a shell. Links are resolved because
    // idForExecutable() compares whole canonical paths.
    if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return canonicalOrSame(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::string canonicalOrSame(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

DesktopEntryIndex DesktopEntryIndex::scan(const std::vector<std::string>& dataDirs, std::string_view locale,
                                          const std::vector<std::string>& searchPath) {
  DesktopEntryIndex index;
  for (const std::string& dataDir : dataDirs) {
    std::string applications = dataDir + "/applications";
    index.applicationDirs_.push_back(applications);
    std::error_code error;
    fs::recursive_directory_iterator it(applications, fs::directory_options::skip_permission_denied, error);
    size_t visited = 0;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (++visited > kMaxFilesPerDir) break;
      // Entries directly in the applications folder have depth 0. A folder met at depth 8 is still
      // visited, but nothing below it is.
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      const fs::path& path = it->path();
      std::string relative = path.string().substr(applications.size() + 1);
      std::optional<std::string> id = idFromRelativePath(relative);
      // Directories are passed in precedence order, so an ID already present came from an earlier
      // one, or from earlier in this tree, and stays. The check comes before the read, which saves
      // opening shadowed files.
      if (!id || index.entries_.count(*id) != 0) continue;
      Result<std::string, FileReadError> text = readFile(path.string(), kDesktopEntryLimit);
      // A file that cannot be read or parsed does not claim its ID, so a later directory may still
      // supply it.
      if (!text) continue;
      std::optional<DesktopEntry> entry = parseDesktopEntry(text.value(), locale);
      if (!entry) continue;
      index.entries_.emplace(*id, std::move(*entry));
    }
  }
  for (const auto& [id, entry] : index.entries_) {
    // Entries that are not regular apps are left out here, so they cannot make an executable
    // ambiguous.
    if (!isRegularApp(entry)) continue;
    for (const std::optional<std::string>& program : {entry.exec, entry.tryExec}) {
      if (!program) continue;
      if (std::optional<std::string> executable = resolveProgram(*program, searchPath)) {
        // A set, so an app whose Exec and TryExec lead to the same file is counted once and
        // idForExecutable() still finds it.
        index.appsByExecutable_[*executable].insert(id);
      }
    }
  }
  return index;
}

const DesktopEntry* DesktopEntryIndex::find(std::string_view applicationId) const {
  auto found = entries_.find(applicationId);
  return found == entries_.end() ? nullptr : &found->second;
}

std::optional<std::string> DesktopEntryIndex::idForFile(std::string_view path) const {
  for (const std::string& dir : applicationDirs_) {
    // The slash after the folder is checked as well; otherwise
    // "/usr/share/applications-old/a.desktop" would pass as lying below "/usr/share/applications".
    if (path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir && path[dir.size()] == '/') {
      return idFromRelativePath(path.substr(dir.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> DesktopEntryIndex::idForExecutable(const std::string& canonicalPath) const {
  auto found = appsByExecutable_.find(canonicalPath);
  if (found == appsByExecutable_.end() || found->second.size() != 1) return std::nullopt;
  return *found->second.begin();
}

}  // namespace mosslark::relay
