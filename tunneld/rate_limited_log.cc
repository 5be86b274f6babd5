/*
 * Passes lines to the logger until the window's quota is spent, then only counts them, all under
 * one mutex.
 */
#include "tunneld/rate_limited_log.h"

#include <string>

namespace mosslark::tunneld {

void RateLimitedLog::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // The first written line opens a window, which holds at 999 ms and ends at 1000 ms.
  if (writtenInWindow_ == 0 || now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    writtenInWindow_ = 0;
  }
  if (writtenInWindow_ >= perSecond_) {
    ++dropped_;
    return;
  }
  ++writtenInWindow_;
  if (dropped_ > 0) {
    log_.info(std::to_string(dropped_) + " more such lines were not logged (at most " + std::to_string(perSecond_) +
              " a second)");
    dropped_ = 0;
  }
  log_.info(message);
}

}  // namespace mosslark::tunneld
