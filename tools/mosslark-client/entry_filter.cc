#include "tools/mosslark-client/entry_filter.h"

#include <algorithm>

namespace mosslark::client {

namespace {

bool anyEqual(const std::vector<std::string>& values, std::string_view text) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

bool anyFoundIn(const std::vector<std::string>& texts, std::string_view haystack) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return haystack.find(text) != std::string_view::npos; });
}

}  // namespace

bool EntryFilter::accepts(const std::optional<LogEntry>& entry, std::string_view rawLine) const {
  if (!entry) {
    if (!subsystems_.empty() || !processes_.empty()) return false;
    return texts_.empty() || anyFoundIn(texts_, rawLine);
  }
  if (!subsystems_.empty() && !anyEqual(subsystems_, entry->subsystem)) return false;
  if (!processes_.empty() && !anyEqual(processes_, entry->process) &&
      (entry->processId.empty() || !anyEqual(processes_, entry->processId))) {
    return false;
  }
  return texts_.empty() || anyFoundIn(texts_, entry->message);
}

}  // namespace mosslark::client
