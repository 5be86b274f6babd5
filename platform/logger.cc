#include "platform/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "platform/io.h"

extern char* program_invocation_short_name;

namespace mosslark {

namespace {

thread_local std::string threadPeer;

// "2026-12-17 01:40:00.123" in local time.
std::string consoleTime() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

class JournalLogSink : public LogSink {
 public:
  JournalLogSink() {
    const char* mirror = std::getenv("MOSSLARK_LOG_STDERR");
    mirrorToStandardError_ = mirror != nullptr && std::strcmp(mirror, "1") == 0;
  }

  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    int priority = level == LogLevel::kError ? LOG_ERR : level == LogLevel::kWarning ? LOG_WARNING : LOG_NOTICE;
    // sd_journal_send keeps no state of its own between calls and is safe to
    // call from several threads.
    // TID: the journal of this systemd release does not add the writer's
    // thread by itself, and the log tool shows it as threadID.
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d", priority,
                    "SYSLOG_IDENTIFIER=%s", program_invocation_short_name, "TID=%d", static_cast<int>(::gettid()),
                    "SUBSYSTEM=%.*s",
                    static_cast<int>(subsystem.size()), subsystem.data(), "CATEGORY=%.*s",
                    static_cast<int>(category.size()), category.data(), nullptr);
    if (mirrorToStandardError_) {
      std::string line;
      line.reserve(subsystem.size() + category.size() + message.size() + 16);
      line.append(subsystem).append("[").append(category).append("] ");
      line.append(level == LogLevel::kError ? "error: " : level == LogLevel::kWarning ? "warning: " : "default: ");
      line.append(message).append("\n");
      writeFully(STDERR_FILENO, line);  // one write per line keeps lines whole
    } else if (mirrorToConsole_.load(std::memory_order_relaxed)) {
      std::string line = consoleTime();
      line += ' ';
      if (!threadPeer.empty()) line.append(threadPeer).append(" ");
      if (level != LogLevel::kDefault) line.append(level == LogLevel::kError ? "error: " : "warning: ");
      line.append(message).append("\n");
      writeFully(STDERR_FILENO, line);
    }
  }

  void mirrorToConsole() { mirrorToConsole_ = true; }
  bool reachesStandardError() const { return mirrorToStandardError_ || mirrorToConsole_; }

 private:
  bool mirrorToStandardError_ = false;
  std::atomic<bool> mirrorToConsole_{false};
};

JournalLogSink& theJournalSink() {
  static JournalLogSink sink;
  return sink;
}

}  // namespace

LogSink& journalLogSink() { return theJournalSink(); }

void mirrorLogToConsole() { theJournalSink().mirrorToConsole(); }

bool logReachesStandardError() { return theJournalSink().reachesStandardError(); }

void setLogPeer(std::string peer) { threadPeer = std::move(peer); }

void CapturingLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{level, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CapturingLogSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> messages;
  messages.reserve(entries_.size());
  for (const Entry& entry : entries_) messages.push_back(entry.message);
  return messages;
}

}  // namespace mosslark
