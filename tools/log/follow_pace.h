// FollowPace: how long `log stream` waits before it looks at the journal's
// files again, when no change notification has come.
//
// journald writes each entry into its file at once, where a reader can find
// it, but tells readers (through inotify) only every 250 ms; waiting for that
// word alone makes an entry on average 125 ms late. So while entries keep
// coming the stream also looks by itself every few milliseconds. The longer
// the journal stays quiet, the less often it looks, and after a quiet half
// second it waits for the notification alone: an idle stream costs no
// wake-ups, and an entry now and then about eight.
//
// Not thread-safe: one per stream.
#pragma once

#include <chrono>

namespace mosslark::log {

class FollowPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Looking right after the first wait: the stream starts as if it had just
  // found an entry, since a new reader expects the next ones at once.
  static constexpr int kFirstLookMs = 4;
  // The longest wait between two looks of its own while the journal is active.
  static constexpr int kLongestLookMs = 128;
  // After this long without a new entry, only the notification is waited for.
  static constexpr std::chrono::milliseconds kQuietAfter{500};

  explicit FollowPace(Clock::time_point now) : lastEntry_(now) {}

  // Records one look at the journal at `now`, and whether it found entries.
  void looked(bool foundEntries, Clock::time_point now);

  // How long to wait at most before looking again; -1 for no limit (wait for
  // the journal's notification).
  int waitMs() const { return waitMs_; }

 private:
  Clock::time_point lastEntry_;
  int waitMs_ = kFirstLookMs;
};

}  // namespace mosslark::log
