// The stream's filters, applied on the client: --subsystem, --process and
// --grep. Within a kind any one value may match; every kind given must match.
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mosslark-client/log_entry.h"

namespace mosslark::client {

class EntryFilter {
 public:
  EntryFilter(std::vector<std::string> subsystems, std::vector<std::string> processes,
              std::vector<std::string> texts)
      : subsystems_(std::move(subsystems)), processes_(std::move(processes)), texts_(std::move(texts)) {}

  bool empty() const { return subsystems_.empty() && processes_.empty() && texts_.empty(); }

  // `entry` is the parsed line, none when the line is not an entry. Subsystem:
  // exact match. Process: the executable's file name or the process ID.
  // Text: found in the message, case-sensitive. A line that is not an entry
  // passes only the text filter, searched in the whole line.
  bool accepts(const std::optional<LogEntry>& entry, std::string_view rawLine) const;

 private:
  std::vector<std::string> subsystems_;
  std::vector<std::string> processes_;
  std::vector<std::string> texts_;
};

}  // namespace mosslark::client
