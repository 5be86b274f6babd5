#include "tools/log/stream_options.h"

#include <gtest/gtest.h>

namespace mosslark::log {
namespace {

TEST(StreamOptionsTest, AcceptsTheStreamVectorAndNothingElse) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<StreamLevel> level;
  } cases[] = {
      {{"stream", "--style", "ndjson", "--level", "default"}, StreamLevel::kDefault},
      {{"stream", "--style", "ndjson", "--level", "info"}, StreamLevel::kInfo},
      {{"stream", "--style", "ndjson", "--level", "debug"}, StreamLevel::kDebug},
      {{"stream", "--level", "debug", "--style", "ndjson"}, StreamLevel::kDebug},
      {{"stream", "--style", "ndjson"}, StreamLevel::kDefault},
      {{}, std::nullopt},
      {{"show"}, std::nullopt},
      {{"stream"}, std::nullopt},
      {{"--style", "ndjson", "stream"}, std::nullopt},
      {{"stream", "--style", "json", "--level", "info"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--level", "Info"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--level", "error"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--level"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--level", "info", "--level", "debug"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--style", "ndjson"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--level", "info", "extra"}, std::nullopt},
      {{"stream", "--style", "ndjson", "--predicate", "x"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto a : c.arguments) shown += "[" + std::string(a) + "]";
    EXPECT_EQ(parseStreamArguments(c.arguments), c.level) << shown;
  }
}

TEST(StreamOptionsTest, LevelsShowTheirPrioritiesAndAllMoreUrgent) {
  EXPECT_EQ(highestPriorityShown(StreamLevel::kDefault), 5);
  EXPECT_EQ(highestPriorityShown(StreamLevel::kInfo), 6);
  EXPECT_EQ(highestPriorityShown(StreamLevel::kDebug), 7);
}

}  // namespace
}  // namespace mosslark::log
