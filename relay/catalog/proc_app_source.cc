/*
 * Turns one user's processes into a list of apps in two passes over a procfs tree. The first pass
 * asks a Resolver, which indexes the desktop entries up front, for the application ID of each
 * process that belongs to the configured user; those without an ID drop out. The second drops
 * processes whose parent carries the same ID and builds a RunningApp for the rest. It has to wait
 * for the first because a parent may have a higher process ID than its child. The Resolver lives
 * through both, since it also holds entries found outside the data directories.
 */
#include "relay/catalog/proc_app_source.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <dirent.h>
#include <map>
#include <unistd.h>

#include "platform/bounded_read.h"
#include "relay/catalog/application_id.h"
#include "relay/catalog/desktop_entry_index.h"
#include "relay/catalog/icon_theme.h"

namespace mosslark::relay {

namespace {

constexpr size_t kStatusLimit = 64 * 1024;
constexpr size_t kCgroupLimit = 64 * 1024;
constexpr size_t kFlatpakInfoLimit = 64 * 1024;
constexpr size_t kEnvironLimit = 1024 * 1024;

struct Process {
  pid_t pid = 0;
  // 0 when the PPid text is not a number; listed process IDs are positive, so 0 matches no parent.
  pid_t parent = 0;
  std::string applicationId;  // empty: not an app
  std::optional<std::string> executable;
};

// The whole text must be one number in range: "12" parses, while "", " 12", "12a" and a value too
// large for the type give none.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first whitespace-separated word after "<field>:" in a status text.
std::optional<std::string_view> statusField(std::string_view status, std::string_view field) {
  // The result is a view into `status`, so that text must outlive it. For "Uid:\t1000\t1001" and
  // the field "Uid" it is "1000", the real user ID.
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Requiring the colon right after the name keeps a longer field name with the same beginning
    // from matching.
    if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
      std::string_view rest = line.substr(field.size() + 1);
      size_t begin = rest.find_first_not_of(" \t");
      if (begin == std::string_view::npos) return std::nullopt;
      rest = rest.substr(begin);
      return rest.substr(0, rest.find_first_of(" \t"));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// An unreadable root gives an empty list, and so no apps. Directory order is unspecified, hence
// the sort, which is numeric: 20 comes before 100.
std::vector<pid_t> listProcesses(const std::string& procRoot) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(procRoot.c_str());  // opendir opens with O_CLOEXEC
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    // Drops names such as "self", "uptime" and "..", which are not numbers.
    if (std::optional<pid_t> pid = parseNumber<pid_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a completely filled buffer may hold only part
  // of a path and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string target(buffer, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk since the process started.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

std::string fileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lives for one scan. It keeps a reference to the options, which must outlive it.
class Resolver {
 public:
  explicit Resolver(const ProcAppSourceOptions& options)
      : options_(options),
        index_(DesktopEntryIndex::scan(options.environment.dataDirs, options.environment.locale,
                                       options.environment.searchPath)) {}

  // The two sources do not overlap, as fromLaunchHint refuses an outside file whose ID is
  // installed. The pointer is good only as long as the Resolver.
  const DesktopEntry* entry(const std::string& id) const {
    if (const DesktopEntry* found = index_.find(id)) return found;
    auto extra = outsideEntries_.find(id);
    return extra == outsideEntries_.end() ? nullptr : &extra->second;
  }

  // The application ID of the process in `dir`, or empty.
  std::string resolve(pid_t pid, const std::string& dir, const std::optional<std::string>& executable) {
    Result<std::string, FileReadError> cgroupFile = readFilePrefix(dir + "/cgroup", kCgroupLimit);
    // An unreadable cgroup counts as empty text, so the remaining signals still get their turn.
    const std::string cgroup = cgroupFile ? std::move(cgroupFile).value() : std::string();
    // The cgroup may offer several candidate IDs; the first with an installed entry is taken.
    for (const std::string& id : applicationIdsFromCgroup(cgroup)) {
      if (index_.find(id)) return id;
    }
    // The process's own root directory is reached through /proc, which makes a file inside its
    // sandbox visible from here.
    if (Result<std::string, FileReadError> info = readFile(dir + "/root/.flatpak-info", kFlatpakInfoLimit)) {
      if (std::optional<std::string> id = flatpakIdFromInfo(info.value()); id && index_.find(*id)) return *id;
    }
    if (std::optional<std::string> id = snapIdFromCgroup(cgroup); id && index_.find(*id)) return *id;
    if (std::string id = fromLaunchHint(pid, dir); !id.empty()) return id;
    if (executable) {
      if (std::optional<std::string> id = index_.idForExecutable(canonicalOrSame(*executable))) return *id;
    }
    return {};
  }

 private:
  std::string fromLaunchHint(pid_t pid, const std::string& dir) {
    Result<std::string, FileReadError> environ = readFilePrefix(dir + "/environ", kEnvironLimit);
    if (!environ) return {};
    // A missing variable compares unequal to the process ID and so ends the attempt too.
    if (environmentValue(environ.value(), "GIO_LAUNCHED_DESKTOP_FILE_PID") != std::to_string(pid)) return {};
    std::optional<std::string> file = environmentValue(environ.value(), "GIO_LAUNCHED_DESKTOP_FILE");
    // A relative path would be opened against the relay's working directory, not the launcher's.
    if (!file || file->empty() || file->front() != '/') return {};
    // Settles the matter for files inside the data directories: one without an indexed entry
    // yields no ID and is not read as an outside file.
    if (std::optional<std::string> id = index_.idForFile(*file)) return index_.find(*id) ? *id : std::string();
    // A desktop file outside the data directories: its own file name is the ID.
    std::string name = fileName(*file);
    static constexpr std::string_view kSuffix = ".desktop";
    // "/opt/tool.desktop" gives the ID "tool"; a file named just ".desktop" would give an empty ID
    // and is refused.
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return {};
    std::string id = name.substr(0, name.size() - kSuffix.size());
    if (index_.find(id)) return {};  // an installed app of that ID is not this file
    // Once parsed, an ID is not read again in this scan; a failed read or parse is not remembered.
    if (outsideEntries_.count(id) == 0) {
      Result<std::string, FileReadError> text = readFile(*file, kDesktopEntryLimit);
      std::optional<DesktopEntry> parsed =
          text ? parseDesktopEntry(text.value(), options_.environment.locale) : std::nullopt;
      if (!parsed) return {};
      outsideEntries_.emplace(id, std::move(*parsed));
    }
    return id;
  }

  const ProcAppSourceOptions& options_;
  DesktopEntryIndex index_;
  std::map<std::string, DesktopEntry> outsideEntries_;
};

}  // namespace

// The icon theme stays empty, so each scan looks up the current one.
ProcAppSource ProcAppSource::forRelayUser() {
  ProcAppSourceOptions options;
  options.user = ::getuid();
  options.environment = desktopEnvironmentFromProcess();
  return ProcAppSource(std::move(options));
}

std::vector<RunningApp> ProcAppSource::runningApplications() {
  Resolver resolver(options_);
  std::vector<Process> processes;
  for (pid_t pid : listProcesses(options_.procRoot)) {
    std::string dir = options_.procRoot + "/" + std::to_string(pid);
    Result<std::string, FileReadError> status = readFilePrefix(dir + "/status", kStatusLimit);
    if (!status) continue;  // gone already
    std::optional<std::string_view> uid = statusField(status.value(), "Uid");
    std::optional<std::string_view> parent = statusField(status.value(), "PPid");
    // A Uid that does not parse compares unequal to the user and is skipped like a foreign one.
    if (!uid || parseNumber<uid_t>(*uid) != options_.user || !parent) continue;
    Process process;
    process.pid = pid;
    process.parent = parseNumber<pid_t>(*parent).value_or(0);
    process.executable = readLink(dir + "/exe");
    process.applicationId = resolver.resolve(pid, dir, process.executable);
    if (!process.applicationId.empty()) processes.push_back(std::move(process));
  }

  // Points into `processes`, which must not grow or be reordered from here on.
  std::map<pid_t, const Process*> byPid;
  for (const Process& process : processes) byPid[process.pid] = &process;
  const DesktopEnvironment& environment = options_.environment;
  IconLookup icons(iconBaseDirs(environment),
                   options_.iconTheme.empty() ? currentIconTheme(environment) : options_.iconTheme);
  std::vector<RunningApp> apps;
  for (const Process& process : processes) {
    auto parent = byPid.find(process.parent);
    // Comparing with the direct parent is enough for a chain of the same app, because dropped
    // processes stay in `byPid`. A process in between that has no ID breaks the chain.
    if (parent != byPid.end() && parent->second->applicationId == process.applicationId) continue;
    const DesktopEntry* entry = resolver.entry(process.applicationId);
    // An ID from idForExecutable is the one kind that resolve returns without looking up its
    // entry.
    if (entry == nullptr) continue;
    RunningApp app;
    app.regular = isRegularApp(*entry);
    app.bundleId = process.applicationId;
    app.localizedName = entry->name;
    app.executablePath = process.executable;
    if (app.regular && entry->icon) app.iconPath = icons.find(*entry->icon);
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace mosslark::relay
