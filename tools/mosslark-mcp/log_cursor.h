// A read_log cursor as the agent sees it: "LINK:SEQUENCE", the link it
// belongs to (a host linked again starts a new log) and the sequence number
// of the first record not yet read. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mosslark::mcp {

struct LogCursor {
  uint64_t link = 0;
  uint64_t sequence = 0;

  std::string text() const;
};

// None when `text` is not a cursor this server hands out.
std::optional<LogCursor> parseLogCursor(std::string_view text);

}  // namespace mosslark::mcp
