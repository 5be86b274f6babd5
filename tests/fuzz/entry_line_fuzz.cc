// Fuzzes the log stand-in's journal-entry-to-JSON conversion with fields made
// of arbitrary bytes: every line must be one JSON object ended by a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/log/entry_line.h"

namespace {

using namespace mosslark::log;

void require(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::string> maybeField(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return std::nullopt;
  return input.ConsumeRandomLengthString(256);
}

std::optional<std::string_view> viewOf(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  return std::string_view(*field);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a half-hour offset, so the offset arithmetic is exercised.
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  EntryFields entry;
  entry.realtimeUsec = input.ConsumeIntegral<uint64_t>();
  entry.monotonicUsec = input.ConsumeIntegral<uint64_t>();
  std::string bootId = input.ConsumeRandomLengthString(40);
  std::vector<std::optional<std::string>> fields;
  for (int i = 0; i < 8; ++i) fields.push_back(maybeField(input));
  // The message takes whatever is left, so long values are reached too.
  if (input.ConsumeBool()) fields[0] = input.ConsumeRemainingBytesAsString();
  entry.bootId = bootId;
  entry.message = viewOf(fields[0]);
  entry.priority = viewOf(fields[1]);
  entry.pid = viewOf(fields[2]);
  entry.executable = viewOf(fields[3]);
  entry.subsystem = viewOf(fields[4]);
  entry.category = viewOf(fields[5]);
  entry.threadId = viewOf(fields[6]);
  entry.uid = viewOf(fields[7]);

  int priority = entryPriority(entry);
  require(priority >= 0 && priority <= 7);

  std::string out = "previous\n";
  appendEntryLine(entry, out);
  require(out.compare(0, 9, "previous\n") == 0);
  std::string line = out.substr(9);
  require(!line.empty() && line.back() == '\n');
  require(line.find('\n') == line.size() - 1);
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  require(!parsed.is_discarded() && parsed.is_object());
  require(parsed.contains("timestamp") && parsed["timestamp"].is_string());
  require(parsed.contains("messageType") && parsed["messageType"] == std::string(messageTypeFor(priority)));
  return 0;
}
