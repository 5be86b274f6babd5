#include "tools/mosslark-mcp/host_allow_list.h"

#include <fnmatch.h>

namespace mosslark::mcp {

bool HostAllowList::allows(const std::string& key) const {
  if (patterns_.empty()) return true;
  for (const std::string& pattern : patterns_) {
    if (pattern == key || ::fnmatch(pattern.c_str(), key.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace mosslark::mcp
