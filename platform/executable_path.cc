/*
 * Works out where a program's executable lives, either from the path it was started by or from the
 * kernel's link to the running file. The first way resolves symbolic links component by component
 * and falls back to plain text handling where the file system gives no answer; the second reads
 * one link and cleans up its text. Both read links through readLink.
 */
#include "platform/executable_path.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mosslark {

namespace {

// getcwd allocates the buffer itself when given null, hence the release with free. Falls back to
// the root when the directory cannot be determined.
std::string currentDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

// Drops empty components, so "/a//b/" gives "a" and "b".
std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> readLink(const std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  while (true) {
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // readlink cuts long targets off silently, so a completely filled buffer may hold only a part;
    // then a larger one is tried.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string resolveStartPath(std::string_view firstArgument) {
  std::string absolute = !firstArgument.empty() && firstArgument.front() == '/'
                             ? std::string(firstArgument)
                             : currentDirectory() + "/" + std::string(firstArgument);

  // Walk the components, following each symbolic link met on the way; once a
  // component does not exist, the rest is taken as it stands.
  std::vector<std::string> pending = splitComponents(absolute);
  std::vector<std::string> resolved;
  bool resolving = true;
  int linksFollowed = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string& part = pending[i];
    if (part == ".") continue;
    if (part == "..") {
      // Links before this point are already replaced, so this goes to the parent of a link's
      // target, as the kernel would.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    if (!resolving) continue;
    std::string sofar;
    for (const std::string& p : resolved) sofar += "/" + p;
    struct stat info {};
    if (::lstat(sofar.c_str(), &info) != 0) {
      resolving = false;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) continue;
    std::optional<std::string> target = readLink(sofar);
    // Ends link cycles: the 41st link stays in the path under its own name.
    if (!target || ++linksFollowed > 40) {
      resolving = false;
      continue;
    }
    // With /w/bin linking to /opt/x, "/w/bin/tool" becomes the pending list opt, x, tool, and the
    // absolute target clears "w". A relative target would continue from /w.
    resolved.pop_back();
    std::vector<std::string> rest = splitComponents(*target);
    rest.insert(rest.end(), pending.begin() + static_cast<long>(i) + 1, pending.end());
    if (!target->empty() && target->front() == '/') resolved.clear();
    pending = std::move(rest);
    // The loop's increment wraps this round to 0.
    i = static_cast<size_t>(-1);  // restart over the spliced list
  }
  std::string result;
  for (const std::string& part : resolved) result += "/" + part;
  return result.empty() ? "/" : result;
}

std::optional<std::string> runningExecutablePath() {
  constexpr std::string_view kSelf = "/proc/self/exe";
  constexpr std::string_view kDeletedMarker = " (deleted)";
  std::optional<std::string> path = readLink(std::string(kSelf));
  if (!path || !path->ends_with(kDeletedMarker)) return path;
  // A file whose own name ends in the marker is still linked; only an
  // unlinked file (no names left) carries the kernel's marker.
  struct stat running {};
  // stat follows the link to the file being run, even if another file now has its path.
  if (::stat(std::string(kSelf).c_str(), &running) == 0 && running.st_nlink == 0) {
    path->resize(path->size() - kDeletedMarker.size());
  }
  return path;
}

}  // namespace mosslark
