/*
 * Sets the next wait from a look's result: entries reset it, empty looks double it up to the
 * limit, and -1 lasts until entries return.
 */
#include "tools/log/follow_pace.h"

#include <algorithm>

namespace mosslark::log {

void FollowPace::looked(bool foundEntries, Clock::time_point now) {
  if (foundEntries) {
    lastEntry_ = now;
    waitMs_ = kFirstLookMs;
  } else if (now - lastEntry_ >= kQuietAfter) {
    waitMs_ = -1;
  } else if (waitMs_ > 0) {
    waitMs_ = std::min(2 * waitMs_, kLongestLookMs);
  }
}

}  // namespace mosslark::log
