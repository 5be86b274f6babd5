// streamJournal: the `log stream` loop. Prints every new journal entry at or
// above the level as one line on the output, batching lines into few writes,
// until a stop signal arrives on the signal descriptor or the output is
// closed. Runs on one thread.
#pragma once

#include <string>

#include "tools/log/journal_follower.h"
#include "tools/log/stream_options.h"

namespace mosslark::log {

struct StreamEnd {
  enum class Reason {
    kStopSignal,    // SIGTERM, SIGINT or SIGHUP arrived
    kOutputClosed,  // the reader of the output has gone
    kFailed,        // the journal or the output failed; see message
  };
  Reason reason = Reason::kFailed;
  std::string message;
};

// `signalFd` is a signalfd for the stop signals, which the caller has blocked.
StreamEnd streamJournal(StreamLevel level, StartMoment start, int outputFd, int signalFd);

}  // namespace mosslark::log
