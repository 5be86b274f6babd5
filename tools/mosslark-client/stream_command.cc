#include "tools/mosslark-client/stream_command.h"

#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "tools/mosslark-client/console.h"
#include "tools/mosslark-client/entry_filter.h"
#include "tools/mosslark-client/exit_status.h"
#include "tools/mosslark-client/reconnect_backoff.h"
#include "tools/mosslark-client/relay_error_text.h"
#include "tools/mosslark-client/relay_greeting.h"
#include "tools/mosslark-client/terminal_text.h"
#include "wire/handshake.h"

namespace mosslark::client {

namespace {

constexpr int kReplySeconds = 30;
// Log lines are short; a longer one is skipped rather than held in memory.
constexpr size_t kLineLimit = 1 << 20;
constexpr size_t kOutputBatch = 1 << 16;

// How one accepted stream ended.
struct StreamEnd {
  enum class Kind { kLost, kRefused, kOutputGone };
  Kind kind = Kind::kLost;
  std::string detail;
};

class StreamPrinter {
 public:
  explicit StreamPrinter(const StreamOptions& options)
      : options_(options),
        filter_(options.subsystems, options.processes, options.texts),
        terminal_(::isatty(STDOUT_FILENO) == 1),
        colour_(terminal_ && !options.json && !noColourAsked()) {}

  // Adds the output for one line; false when nothing more can be written.
  void add(std::string_view line) {
    if (options_.json && filter_.empty()) {
      pending_.append(line);
      pending_ += '\n';
      return;
    }
    std::optional<LogEntry> entry = parseLogEntry(line);
    if (!filter_.accepts(entry, line)) return;
    if (options_.json) {
      pending_.append(line);
    } else if (entry) {
      pending_ += formatLogEntry(*entry, colour_);
    } else {
      // Not an entry: passed through as it came, but never raw onto a terminal.
      pending_ += terminal_ ? visibleText(line) : std::string(line);
    }
    pending_ += '\n';
  }

  bool flush(bool always) {
    if (pending_.empty() || (!always && pending_.size() < kOutputBatch)) return true;
    bool written = printOutput(pending_);
    pending_.clear();
    return written;
  }

 private:
  static bool noColourAsked() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
  }

  const StreamOptions& options_;
  EntryFilter filter_;
  bool terminal_;
  bool colour_;
  std::string pending_;
};

StreamEnd pump(RelayConnection& connection, const StreamOptions& options, const std::string& where) {
  StreamPrinter printer(options);
  bool first = true;
  bool skipping = false;  // inside a line longer than the limit
  while (true) {
    LineRead read = connection.readLine(kLineLimit);
    switch (read.status) {
      case LineRead::Status::kLine:
        if (skipping) {
          skipping = false;
          break;
        }
        // The relay reports a log tool that would not start right after its
        // accepted line, in its own reply form.
        if (first) {
          std::optional<wire::Reply> reply = wire::decodeReply(read.text);
          if (reply && !reply->ok) return StreamEnd{StreamEnd::Kind::kRefused, reply->error};
        }
        printer.add(read.text);
        break;
      case LineRead::Status::kTooLong:
        if (!skipping) printMessage("skipped a log line longer than 1 MiB");
        skipping = true;
        break;
      case LineRead::Status::kEnd:
        if (!read.text.empty() && !skipping && !options.json) printer.add(read.text);
        if (!printer.flush(true)) return StreamEnd{StreamEnd::Kind::kOutputGone, ""};
        return StreamEnd{StreamEnd::Kind::kLost, where + " closed the stream"};
      case LineRead::Status::kTimedOut:
      case LineRead::Status::kFailed:
        if (!printer.flush(true)) return StreamEnd{StreamEnd::Kind::kOutputGone, ""};
        return StreamEnd{StreamEnd::Kind::kLost,
                         "the connection to " + where + " was lost" + (read.text.empty() ? "" : ": " + read.text)};
    }
    first = false;
    if (!printer.flush(!connection.hasBufferedLine())) return StreamEnd{StreamEnd::Kind::kOutputGone, ""};
  }
}

}  // namespace

int runStream(const RelayAddress& address, const std::optional<std::string>& token, const StreamOptions& options) {
  const std::string where = address.display();
  const std::string handshake = wire::encodeStreamHandshake(token, options.level);
  ReconnectBackoff backoff;
  while (true) {
    std::string reason;
    Greeting greeting = greetRelay(address, handshake, kReplySeconds);
    if (greeting.status != Greeting::Status::kAccepted && greeting.status != Greeting::Status::kNoConnection) {
      return reportUnaccepted(greeting);
    }
    if (greeting.status == Greeting::Status::kAccepted) {
      backoff.reset();
      printMessage("streaming from " + where + " (relay " + visibleText(greeting.reply.version.value_or("?")) +
                   ", level " + options.level + ")");
      RelayConnection& connection = *greeting.connection;
      connection.setReceiveTimeout(0);  // a quiet log is not a dead connection; keepalive finds those
      StreamEnd end = pump(connection, options, where);
      if (end.kind == StreamEnd::Kind::kOutputGone) return kExitDone;
      if (end.kind == StreamEnd::Kind::kRefused) {
        printError("mosslark-client: " + describeRelayError(end.detail));
        return kExitFailed;
      }
      reason = end.detail;
    } else {
      reason = greeting.detail;
    }
    if (!options.reconnect) {
      printMessage(reason);
      return kExitNoConnection;
    }
    std::chrono::milliseconds wait = backoff.next();
    char text[32];
    printMessage(reason + "; reconnecting in " + waitText(wait, text));
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace mosslark::client
