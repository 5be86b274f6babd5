#include "tunneld/trusted_code.h"

#include <charconv>
#include <sys/stat.h>

namespace mosslark::tunneld {

namespace {

// A maps file longer than this (about 60,000 mappings) is not read at all.
constexpr size_t kMaxMapsBytes = 8 << 20;

// Splits off the next field separated by spaces.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool isKernelPage(std::string_view name) { return name == "[vdso]" || name == "[vsyscall]"; }

}  // namespace

std::vector<ExecutableMapping> executableMappings(std::string_view maps) {
  std::vector<ExecutableMapping> found;
  while (!maps.empty()) {
    size_t end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
    if (line.empty()) continue;

    std::string_view rest = line;
    std::string_view range = nextField(rest);
    std::string_view permissions = nextField(rest);
    nextField(rest);  // offset
    nextField(rest);  // device
    std::string_view inode = nextField(rest);
    if (permissions.size() < 3) {
      found.push_back({});  // unreadable: refused
      continue;
    }
    if (permissions[2] != 'x') continue;
    ExecutableMapping mapping;
    size_t nameStart = rest.find_first_not_of(' ');
    if (nameStart != std::string_view::npos) mapping.name = rest.substr(nameStart);
    auto [next, error] = std::from_chars(inode.data(), inode.data() + inode.size(), mapping.inode);
    bool wellFormed = error == std::errc() && next == inode.data() + inode.size() &&
                      range.find('-') != std::string_view::npos &&
                      range.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
    if (wellFormed) mapping.range = range;
    found.push_back(std::move(mapping));
  }
  return found;
}

std::string untrustedCode(const PeerProcess& process, const FileIdentity& executable) {
  std::optional<std::string> maps = process.readFile("maps", kMaxMapsBytes);
  if (!maps) return "cannot read the client's memory map";
  for (const ExecutableMapping& mapping : executableMappings(*maps)) {
    const std::string name = escapeControlCharacters(mapping.name);
    if (mapping.range.empty()) return "unreadable line in the client's memory map";
    if (isKernelPage(mapping.name)) continue;
    if (mapping.name.starts_with("/memfd:")) return "executable memfd mapping " + name;
    if (mapping.inode == 0) {
      return "executable anonymous mapping" + (name.empty() ? std::string() : " " + name);
    }
    std::optional<struct stat> file = process.status("map_files/" + mapping.range);
    if (!file) return "cannot look at the executable mapping of " + name;
    if (FileIdentity::of(*file) == executable) continue;
    if (!S_ISREG(file->st_mode)) return "executable mapping of something other than a file: " + name;
    if (file->st_uid != 0) return "executable mapping of a file not owned by root: " + name;
    if (file->st_mode & (S_IWGRP | S_IWOTH)) return "executable mapping of a file others may write: " + name;
  }
  return std::string();
}

}  // namespace mosslark::tunneld
