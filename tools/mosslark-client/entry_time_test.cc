#include "tools/mosslark-client/entry_time.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

// 2026-12-16 10:00:01.123456 UTC
constexpr int64_t kMoment = 1797415201LL * 1000000 + 123456;

TEST(EntryTimeTest, ReadsTheLogToolsTimestampWithItsOffset) {
  struct Case {
    const char* text;
    std::optional<int64_t> micros;
  } cases[] = {
      {"2026-12-16 10:00:01.123456+0000", kMoment},
      {"2026-12-16 11:00:01.123456+0100", kMoment},
      {"2026-12-16 04:30:01.123456-0530", kMoment},
      {"2026-12-16T10:00:01.123456Z", kMoment},
      {"2026-12-16 10:00:01.123456", kMoment},
      {"2026-12-16 10:00:01", kMoment - 123456},
      {"2026-12-16 10:00:01.1+00:00", kMoment - 23456},
      {"t", std::nullopt},
      {"2026-13-16 10:00:01", std::nullopt},
      {"2026-12-16 10:00:01.", std::nullopt},
      {"2026-12-16 10:00:01+01", std::nullopt},
      {"2026-12-16 10:00:01 trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entryMicroseconds(c.text), c.micros) << c.text;
  }
}

TEST(EntryTimeTest, ShowsTheTimeInEachStyleToTheMillisecond) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(timeText(kMoment, TimeStyle::kShort, false, 0), "11:00:01.123");
  EXPECT_EQ(timeText(kMoment, TimeStyle::kShort, true, 0), "10:00:01.123");
  EXPECT_EQ(timeText(kMoment, TimeStyle::kIso, false, 0), "2026-12-16T11:00:01.123+01:00");
  EXPECT_EQ(timeText(kMoment, TimeStyle::kIso, true, 0), "2026-12-16T10:00:01.123Z");
  EXPECT_EQ(timeText(kMoment, TimeStyle::kRelative, false, kMoment - 62500000), "+62.500");
  EXPECT_EQ(timeText(kMoment, TimeStyle::kRelative, false, kMoment + 1000), "-0.001");
  for (TimeStyle style : {TimeStyle::kShort, TimeStyle::kIso}) {
    for (bool utc : {false, true}) {
      EXPECT_EQ(timeText(kMoment, style, utc, 0).size(), timeWidth(style, utc));
    }
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace mosslark::client
