#include "tools/mosslark-mcp/log_cursor.h"

#include <charconv>

namespace mosslark::mcp {

namespace {

std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string LogCursor::text() const { return std::to_string(link) + ":" + std::to_string(sequence); }

std::optional<LogCursor> parseLogCursor(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> link = number(text.substr(0, colon));
  std::optional<uint64_t> sequence = number(text.substr(colon + 1));
  if (!link || !sequence) return std::nullopt;
  return LogCursor{*link, *sequence};
}

}  // namespace mosslark::mcp
