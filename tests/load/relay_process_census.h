// What a running relay holds, counted from /proc: threads, open descriptors
// and child processes. Used to prove that load and faults leave nothing behind.
#pragma once

#include <dirent.h>
#include <string>
#include <sys/types.h>

#include "tests/support/test_support.h"

namespace mosslark::testing {

struct ProcessCensus {
  int threads = 0;
  int descriptors = 0;
  int children = 0;
  bool operator==(const ProcessCensus&) const = default;
};

inline int countEntries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

inline int countChildren(pid_t parent) {
  DIR* dir = ::opendir("/proc");
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    auto stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // ") S PPID ..."
    pid_t ppid = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
    if (ppid == parent) ++count;
  }
  ::closedir(dir);
  return count;
}

inline ProcessCensus census(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  return ProcessCensus{countEntries(base + "/task"), countEntries(base + "/fd"), countChildren(pid)};
}

inline std::ostream& operator<<(std::ostream& out, const ProcessCensus& c) {
  return out << "{threads " << c.threads << ", descriptors " << c.descriptors << ", children " << c.children << "}";
}

}  // namespace mosslark::testing
