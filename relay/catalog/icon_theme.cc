#include "relay/catalog/icon_theme.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <tuple>

#include "platform/bounded_read.h"
#include "relay/catalog/key_file.h"

namespace mosslark::relay {

namespace {

constexpr size_t kIndexLimit = 1024 * 1024;
constexpr size_t kSettingsLimit = 256 * 1024;
constexpr int kMaxInheritanceDepth = 16;
constexpr std::string_view kExtensions[] = {".png", ".svg", ".xpm"};

int integer(const KeyFile& file, std::string_view group, std::string_view key, int fallback) {
  std::optional<std::string> text = file.raw(group, key);
  if (!text) return fallback;
  int value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return fallback;
  return value;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Sizes of hicolor's standard application directories ("48x48/apps" and
// "48x48@2/apps"), as the hicolor theme lays them out.
constexpr int kHicolorAppSizes[] = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

IconLookup::IconLookup(std::vector<std::string> baseDirs, std::string themeName)
    : baseDirs_(std::move(baseDirs)), themeName_(std::move(themeName)) {}

const IconLookup::Theme* IconLookup::theme(const std::string& name) {
  auto cached = themes_.find(name);
  if (cached != themes_.end()) return cached->second ? &*cached->second : nullptr;
  std::optional<Theme> loaded;
  for (const std::string& base : baseDirs_) {
    Result<std::string, FileReadError> text = readFile(base + "/" + name + "/index.theme", kIndexLimit);
    if (!text) continue;
    KeyFile index = KeyFile::parse(text.value());
    if (!index.hasGroup("Icon Theme")) continue;
    Theme theme;
    theme.parents = index.list("Icon Theme", "Inherits", ',');
    std::vector<std::string> names = index.list("Icon Theme", "Directories", ',');
    for (const std::string& scaled : index.list("Icon Theme", "ScaledDirectories", ',')) names.push_back(scaled);
    std::set<std::string> seen;
    for (const std::string& directoryName : names) {
      if (!seen.insert(directoryName).second || !index.hasGroup(directoryName)) continue;
      Directory directory;
      directory.name = directoryName;
      directory.size = integer(index, directoryName, "Size", 0);
      if (directory.size <= 0) continue;
      directory.scale = std::max(1, integer(index, directoryName, "Scale", 1));
      directory.type = index.string(directoryName, "Type").value_or("Threshold");
      directory.minSize = integer(index, directoryName, "MinSize", directory.size);
      directory.maxSize = integer(index, directoryName, "MaxSize", directory.size);
      directory.threshold = integer(index, directoryName, "Threshold", 2);
      theme.directories.push_back(std::move(directory));
    }
    loaded = std::move(theme);
    break;
  }
  // hicolor is every toolkit's last resort, so its icons are found even where
  // no base directory carries its index (a flatpak export, a private prefix).
  if (!loaded && name == "hicolor") loaded = standardHicolorTheme();
  auto& slot = themes_[name] = std::move(loaded);
  return slot ? &*slot : nullptr;
}

IconLookup::Theme IconLookup::standardHicolorTheme() {
  Theme theme;
  for (int scale : {1, 2}) {
    for (int size : kHicolorAppSizes) {
      Directory directory;
      std::string square = std::to_string(size) + "x" + std::to_string(size);
      directory.name = square + (scale == 1 ? "" : "@" + std::to_string(scale)) + "/apps";
      directory.size = size;
      directory.scale = scale;
      directory.minSize = directory.maxSize = size;
      theme.directories.push_back(std::move(directory));
    }
  }
  Directory scalable;
  scalable.name = "scalable/apps";
  scalable.size = 128;
  scalable.type = "Scalable";
  scalable.minSize = 1;
  scalable.maxSize = 256;
  theme.directories.push_back(std::move(scalable));
  return theme;
}

std::optional<std::string> IconLookup::findInTheme(const std::string& themeName, const std::string& iconName) {
  const Theme* found = theme(themeName);
  if (found == nullptr) return std::nullopt;
  // Ranking: (tier, distance): 0 exactly 64 px, 1 scalable, 2 larger, 3 smaller.
  std::optional<std::tuple<int, int>> bestRank;
  std::string bestPath;
  for (const Directory& directory : found->directories) {
    int pixels = directory.size * directory.scale;
    std::tuple<int, int> rank;
    if (directory.type == "Scalable") {
      rank = {1, 0};
    } else if (pixels == kIconPixels ||
               (directory.type == "Threshold" && directory.scale == 1 &&
                std::abs(directory.size - kIconPixels) <= directory.threshold)) {
      rank = {0, std::abs(pixels - kIconPixels)};
    } else if (pixels > kIconPixels) {
      rank = {2, pixels - kIconPixels};
    } else {
      rank = {3, kIconPixels - pixels};
    }
    if (bestRank && !(rank < *bestRank)) continue;
    for (const std::string& base : baseDirs_) {
      bool hit = false;
      for (std::string_view extension : kExtensions) {
        std::string path = base + "/" + themeName + "/" + directory.name + "/" + iconName + std::string(extension);
        if (isRegularFile(path)) {
          bestRank = rank;
          bestPath = std::move(path);
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (bestRank == std::tuple<int, int>{0, 0}) break;  // nothing can beat an exact size
  }
  if (!bestRank) return std::nullopt;
  return bestPath;
}

std::optional<std::string> IconLookup::find(std::string_view icon) {
  if (!icon.empty() && icon.front() == '/') {
    std::string path(icon);
    return isRegularFile(path) ? std::optional(path) : std::nullopt;
  }
  std::string name(icon);
  for (std::string_view extension : kExtensions) {
    if (endsWith(name, extension)) {
      name.resize(name.size() - extension.size());
      break;
    }
  }
  if (!isPlainName(name)) return std::nullopt;

  // The current theme and its ancestors, depth first, then hicolor.
  std::vector<std::string> order;
  std::set<std::string> visited;
  auto visit = [&](auto& self, const std::string& themeName, int depth) -> void {
    if (depth > kMaxInheritanceDepth || !isPlainName(themeName) || !visited.insert(themeName).second) return;
    order.push_back(themeName);
    if (const Theme* found = theme(themeName)) {
      std::vector<std::string> parents = found->parents;  // `theme` may grow the cache
      for (const std::string& parent : parents) self(self, parent, depth + 1);
    }
  };
  visit(visit, themeName_, 0);
  if (visited.count("hicolor") == 0) order.push_back("hicolor");
  for (const std::string& themeName : order) {
    if (std::optional<std::string> path = findInTheme(themeName, name)) return path;
  }
  for (const std::string& base : baseDirs_) {
    for (std::string_view extension : kExtensions) {
      std::string path = base + "/" + name + std::string(extension);
      if (isRegularFile(path)) return path;
    }
  }
  return std::nullopt;
}

std::vector<std::string> iconBaseDirs(const DesktopEnvironment& environment) {
  std::vector<std::string> dirs = {environment.home + "/.icons"};
  for (const std::string& dataDir : environment.dataDirs) dirs.push_back(dataDir + "/icons");
  dirs.push_back("/usr/share/pixmaps");
  return dirs;
}

std::string currentIconTheme(const DesktopEnvironment& environment) {
  for (const char* toolkit : {"gtk-4.0", "gtk-3.0"}) {
    Result<std::string, FileReadError> text =
        readFile(environment.configHome + "/" + toolkit + "/settings.ini", kSettingsLimit);
    if (!text) continue;
    std::optional<std::string> name = KeyFile::parse(text.value()).string("Settings", "gtk-icon-theme-name");
    if (name && isPlainName(*name)) return *name;
  }
  if (Result<std::string, FileReadError> text = readFile(environment.configHome + "/kdeglobals", kSettingsLimit)) {
    std::optional<std::string> name = KeyFile::parse(text.value()).string("Icons", "Theme");
    if (name && isPlainName(*name)) return *name;
  }
  return "hicolor";
}

}  // namespace mosslark::relay
