// RateLimitedLog: log lines that anyone who can connect may cause (refused
// clients, ended connections), written at most a few a second so that a
// flood of them cannot flood the system log. Lines over the limit are
// counted, and the count is logged with the next line that gets through.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/logger.h"

namespace mosslark::tunneld {

class RateLimitedLog {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // At most `perSecond` lines in any one-second window of `now`.
  RateLimitedLog(const Logger& log, int perSecond, Now now = std::chrono::steady_clock::now)
      : log_(log), perSecond_(perSecond), now_(std::move(now)) {}

  void write(std::string_view message);

 private:
  const Logger& log_;
  const int perSecond_;
  Now now_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_{};
  int writtenInWindow_ = 0;
  long dropped_ = 0;
};

}  // namespace mosslark::tunneld
