#include "platform/logger.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "platform/io.h"

extern char* program_invocation_short_name;

namespace mosslark {

namespace {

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
    }
  }

 private:
  bool mirrorToStandardError_ = false;
};

}  // namespace

LogSink& journalLogSink() {
  static JournalLogSink sink;
  return sink;
}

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
