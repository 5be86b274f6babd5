#include "tools/log/stream_options.h"

namespace mosslark::log {

namespace {

std::optional<StreamLevel> levelNamed(std::string_view name) {
  if (name == "default") return StreamLevel::kDefault;
  if (name == "info") return StreamLevel::kInfo;
  if (name == "debug") return StreamLevel::kDebug;
  return std::nullopt;
}

}  // namespace

std::optional<StreamLevel> parseStreamArguments(const std::vector<std::string_view>& arguments) {
  if (arguments.empty() || arguments[0] != "stream") return std::nullopt;
  bool styleSeen = false;
  std::optional<StreamLevel> level;
  for (size_t i = 1; i < arguments.size(); i += 2) {
    if (i + 1 >= arguments.size()) return std::nullopt;
    std::string_view option = arguments[i];
    std::string_view value = arguments[i + 1];
    if (option == "--style") {
      if (styleSeen || value != "ndjson") return std::nullopt;
      styleSeen = true;
    } else if (option == "--level") {
      if (level) return std::nullopt;
      level = levelNamed(value);
      if (!level) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!styleSeen) return std::nullopt;
  return level.value_or(StreamLevel::kDefault);
}

std::string usageText() {
  return "usage: log stream --style ndjson [--level default|info|debug]\n"
         "Follows the system journal from now on and prints one JSON object per entry.\n";
}

int highestPriorityShown(StreamLevel level) {
  switch (level) {
    case StreamLevel::kDefault:
      return 5;
    case StreamLevel::kInfo:
      return 6;
    case StreamLevel::kDebug:
      return 7;
  }
  return 5;
}

}  // namespace mosslark::log
