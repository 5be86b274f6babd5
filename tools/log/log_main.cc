#include "tools/log/log_main.h"

#include <csignal>
#include <ctime>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "platform/io.h"
#include "platform/unique_fd.h"
#include "tools/log/stream_journal.h"

namespace mosslark::log {

namespace {

constexpr int kUsageStatus = 64;

int failWith(const std::string& message) {
  writeFully(STDERR_FILENO, "log: " + message + "\n");
  return 1;
}

}  // namespace

int logMain(int argc, char** argv) {
  // Entries written since this process was started are shown.
  Result<StartMoment> start = processStartMoment();

  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  std::optional<StreamLevel> level = parseStreamArguments(arguments);
  if (!level) {
    writeFully(STDERR_FILENO, usageText());
    return kUsageStatus;
  }
  if (!start) return failWith(start.error().message());

  // Stop signals are taken from a descriptor, so the wait for the journal
  // notices them at once. A closed output shows as EPIPE, not as a signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return failWith("sigprocmask: " + errorText(errno));
  UniqueFd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd) return failWith("signalfd: " + errorText(errno));
  ::signal(SIGPIPE, SIG_IGN);
  ::tzset();

  StreamEnd end = streamJournal(*level, start.value(), STDOUT_FILENO, signalFd.get());
  if (end.reason == StreamEnd::Reason::kFailed) return failWith(end.message);
  return 0;
}

}  // namespace mosslark::log
