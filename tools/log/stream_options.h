// The command line of the `log` stand-in: `log stream --style ndjson --level
// default|info|debug`, the vector the relay runs. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mosslark::log {

// The lowest level of entries shown. `default` shows journal priorities 0-5,
// `info` 0-6 and `debug` 0-7.
enum class StreamLevel { kDefault, kInfo, kDebug };

// The level asked for by `arguments` (without the program name): "stream"
// first, then "--style ndjson" and optionally "--level LEVEL", each once, in
// either order. None for any other use.
std::optional<StreamLevel> parseStreamArguments(const std::vector<std::string_view>& arguments);

// The short usage printed on standard error for any other use, with its line feed.
std::string usageText();

// The highest journal priority (0 emergency .. 7 debug) shown at `level`.
int highestPriorityShown(StreamLevel level);

}  // namespace mosslark::log
