// The filters read_log and wait_for_log share: `grep` (a POSIX extended
// regular expression over the message), `subsystem` (exact), `process` (the
// executable's file name or the process ID) and `min_type` (fault, error,
// warning, default, info, debug: that type and the more severe ones). Built
// from a tool's arguments; pure and thread-safe once built.
#pragma once

#include <optional>
#include <string>

#include "tools/mosslark-client/entry_log.h"
#include "platform/result.h"
#include "tools/mosslark-client/failure.h"
#include "tools/mosslark-mcp/json_rpc.h"
#include "tools/mosslark-client/posix_regex.h"

namespace mosslark::mcp {

class EntryQuery {
 public:
  // A failure is a sentence for the agent: which argument is wrong and how.
  static Result<EntryQuery, client::Failure> fromArguments(const Json& arguments);

  // Lines that are not log entries pass only `grep` (over the whole line).
  // Gap records pass when `gaps` is set: a reader must see where the stream
  // broke, a waiter wants entries.
  bool matches(const client::LogRecord& record, bool gaps) const;

 private:
  std::optional<client::PosixRegex> grep_;
  std::optional<std::string> subsystem_;
  std::optional<std::string> process_;
  std::optional<int> minRank_;
};

// The lower-case type of an entry's level ("Error" -> "error"); "default"
// when it has none.
std::string entryType(const std::string& level);

}  // namespace mosslark::mcp
