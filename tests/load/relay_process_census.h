// What a running relay holds, counted from /proc: threads, open descriptors
// and child processes. Used to prove that load and faults leave nothing behind.
#pragma once

#include <dirent.h>
#include <string>
#include <sys/types.h>

#include "tests/support/process_state.h"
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

inline ProcessCensus census(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  return ProcessCensus{threadCount(pid), countEntries(base + "/fd"), static_cast<int>(childProcesses(pid).size())};
}

inline std::ostream& operator<<(std::ostream& out, const ProcessCensus& c) {
  return out << "{threads " << c.threads << ", descriptors " << c.descriptors << ", children " << c.children << "}";
}

}  // namespace mosslark::testing
