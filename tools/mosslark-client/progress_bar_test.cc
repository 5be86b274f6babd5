#include "tools/mosslark-client/progress_bar.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

using Seconds = std::chrono::duration<double>;

TEST(ProgressBarTest, ShowsBytesRateAndTimeLeft) {
  EXPECT_EQ(progressLine(0, 2 << 20, Seconds(0)), "[--------------------]   0%  0 B / 2.0 MiB  -- /s  --:-- left");
  EXPECT_EQ(progressLine(1 << 20, 2 << 20, Seconds(2)),
            "[##########----------]  50%  1.0 MiB / 2.0 MiB  512.0 KiB/s  0:02 left");
  EXPECT_EQ(progressLine(2 << 20, 2 << 20, Seconds(4)),
            "[####################] 100%  2.0 MiB / 2.0 MiB  512.0 KiB/s  0:00 left");
  EXPECT_EQ(progressLine(1, 7201, Seconds(1)), "[--------------------]   0%  1 B / 7.0 KiB  1 B/s  2:00:00 left");
}

TEST(ProgressBarTest, ByteCountsPickTheirUnit) {
  EXPECT_EQ(byteCount(0), "0 B");
  EXPECT_EQ(byteCount(1023), "1023 B");
  EXPECT_EQ(byteCount(1536), "1.5 KiB");
  EXPECT_EQ(byteCount(64.0 * 1024 * 1024), "64.0 MiB");
  EXPECT_EQ(byteCount(3.0 * 1024 * 1024 * 1024), "3.0 GiB");
}

}  // namespace
}  // namespace mosslark::client
