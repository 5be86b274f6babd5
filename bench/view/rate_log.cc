// A stand-in for `log stream` that writes entries at a fixed rate, for the
// browser view's benchmark: PREFILL entries at once, then RATE a second for
// SECONDS. Each message carries the wall-clock time its line was written
// ("w=<microseconds since the epoch> n=<number>"), so a reader can tell how
// long the line took to reach it.
//   rate_log RATE PREFILL SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/io.h"

namespace {

long long nowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* const kTypes[] = {"Default", "Info", "Debug", "Error", "Default", "Info", "Fault", "Default"};
const char* const kProcesses[] = {"sshd", "systemd", "NetworkManager", "backupd", "gnome-shell", "cron"};

void appendEntry(std::string& out, long long n) {
  char line[512];
  int size = std::snprintf(
      line, sizeof line,
      "{\"timestamp\":\"2026-12-16 10:00:00.000000+0000\",\"messageType\":\"%s\",\"eventType\":\"logEvent\","
      "\"eventMessage\":\"w=%lld n=%lld benchmark entry with some words in it\",\"processID\":%lld,"
      "\"processImagePath\":\"/usr/sbin/%s\",\"subsystem\":\"org.example.bench\",\"category\":\"load\"}\n",
      kTypes[n % 8], nowMicroseconds(), n, 1000 + n % 50, kProcesses[n % 6]);
  out.append(line, static_cast<size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rate_log RATE PREFILL SECONDS\n");
    return 2;
  }
  const long long rate = std::atoll(argv[1]);
  const long long prefill = std::atoll(argv[2]);
  const long long seconds = std::atoll(argv[3]);
  long long n = 0;
  std::string out;
  for (; n < prefill; ++n) {
    appendEntry(out, n);
    if (out.size() > (1 << 16)) {
      if (!mosslark::writeFully(STDOUT_FILENO, out)) return 0;
      out.clear();
    }
  }
  if (!mosslark::writeFully(STDOUT_FILENO, out)) return 0;
  // One tick a millisecond, each writing the entries due by then.
  const auto start = std::chrono::steady_clock::now();
  const long long total = prefill + rate * seconds;
  for (long long tick = 1; n < total; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    const long long due = prefill + rate * tick / 1000;
    out.clear();
    for (; n < due && n < total; ++n) appendEntry(out, n);
    if (!out.empty() && !mosslark::writeFully(STDOUT_FILENO, out)) return 0;
  }
  // Stay, as `log stream` does, until stopped.
  pause();
  return 0;
}
