#include "tools/log/follow_pace.h"

#include <gtest/gtest.h>

namespace mosslark::log {
namespace {

using std::chrono::milliseconds;

TEST(FollowPaceTest, LooksOftenWhileEntriesComeAndStopsWhenQuiet) {
  FollowPace::Clock::time_point start{};
  FollowPace pace(start);
  EXPECT_EQ(pace.waitMs(), FollowPace::kFirstLookMs);

  // Empty looks wait longer each time, up to the longest wait.
  std::vector<int> waits;
  auto now = start;
  for (int i = 0; i < 6; ++i) {
    now += milliseconds(pace.waitMs());
    pace.looked(false, now);
    waits.push_back(pace.waitMs());
  }
  EXPECT_EQ(waits, (std::vector<int>{8, 16, 32, 64, 128, 128}));

  // An entry brings the short wait back.
  pace.looked(true, now);
  EXPECT_EQ(pace.waitMs(), FollowPace::kFirstLookMs);

  // A quiet half second after the last entry: only the notification is waited for,
  // until an entry comes again.
  pace.looked(false, now + FollowPace::kQuietAfter - milliseconds(1));
  EXPECT_GT(pace.waitMs(), 0);
  pace.looked(false, now + FollowPace::kQuietAfter);
  EXPECT_EQ(pace.waitMs(), -1);
  pace.looked(false, now + 10 * FollowPace::kQuietAfter);
  EXPECT_EQ(pace.waitMs(), -1);
  pace.looked(true, now + 11 * FollowPace::kQuietAfter);
  EXPECT_EQ(pace.waitMs(), FollowPace::kFirstLookMs);
}

}  // namespace
}  // namespace mosslark::log
