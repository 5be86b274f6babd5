/*
 * Drives the limiter with a clock moved by hand, so the window's edges are hit exactly and without
 * sleeping.
 */
#include "tunneld/rate_limited_log.h"

#include <gtest/gtest.h>

namespace mosslark::tunneld {
namespace {

TEST(RateLimitedLogTest, AtMostTheLimitASecondAndTheDroppedCountWithTheNextLine) {
  CapturingLogSink sink;
  Logger log("io.caskwheel.MossLark.tunneld", "tunneld", sink);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RateLimitedLog limited(log, 3, [&] { return now; });
  // Three of these ten pass and seven are dropped; the line at 999 ms makes it eight, the count
  // reported when the window ends at 1000 ms.
  for (int i = 0; i < 10; ++i) limited.write("refused " + std::to_string(i));
  now += std::chrono::milliseconds(999);
  limited.write("refused 10");  // still the same second
  now += std::chrono::milliseconds(1);
  limited.write("refused 11");
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"refused 0", "refused 1", "refused 2",
                                                "8 more such lines were not logged (at most 3 a second)",
                                                "refused 11"}));
}

}  // namespace
}  // namespace mosslark::tunneld
