// What one stream costs, on a journald of the benchmark's own:
//   - connect to the first byte of a tool that writes at once (the relay's
//     own share of a stream's start: handshake, spawn, pump);
//   - the `log` tool alone: start to its first entry, and its memory while it
//     follows the journal;
//   - 1, 100 and 1,000 streams of the real `log` tool open at once: how many
//     still deliver a new entry, the relay's threads and memory, the tools'
//     memory, and, where streams fail, why.
//
//   stream_cost_bench [STREAMS...]     (default 1 100 1000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/support/bench_machine.h"
#include "platform/child_process.h"
#include "platform/io.h"
#include "tests/log/journal_sandbox.h"
#include "tests/support/process_state.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using mosslark::ChildProcess;
using mosslark::UniqueFd;
namespace testing = mosslark::testing;

bool send(const std::string& message) {
  std::string text = "MESSAGE=" + message;
  iovec fields[] = {{text.data(), text.size()}, {const_cast<char*>("PRIORITY=5"), 10}};
  return sd_journal_sendv(fields, 2) >= 0;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void printTimes(const char* label, std::vector<double> times) {
  long failed = std::count(times.begin(), times.end(), -1.0);
  times.erase(std::remove(times.begin(), times.end(), -1.0), times.end());
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times.empty() ? 0.0 : times[static_cast<size_t>(q * (times.size() - 1))]; };
  std::printf("  %-44s %8.2f %8.2f %8.2f %7ld\n", label, at(0.5), at(0.95), times.empty() ? 0 : times.back(), failed);
}

// Memory of a process from /proc/PID/smaps_rollup, in KiB.
struct Memory {
  long rss = 0, pss = 0, privateKiB = 0;
};

Memory memoryOf(pid_t pid) {
  Memory memory;
  std::optional<std::string> rollup = testing::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return memory;
  auto field = [&](const char* name) {
    size_t at = rollup->find(std::string("\n") + name + ":");
    return at == std::string::npos ? 0L : std::atol(rollup->c_str() + at + std::strlen(name) + 2);
  };
  memory.rss = field("Rss");
  memory.pss = field("Pss");
  memory.privateKiB = field("Private_Clean") + field("Private_Dirty");
  return memory;
}

// Milliseconds from connect to the first byte after the accepted line; the
// connection is closed again. -1 on failure.
double firstByte(uint16_t port) {
  auto start = Clock::now();
  UniqueFd socket = testing::connectLoopback(port);
  if (!socket || !testing::sendText(socket.get(), "{}\n") || !testing::readLine(socket.get())) return -1;
  char byte;
  pollfd entry{socket.get(), POLLIN, 0};
  if (::poll(&entry, 1, 10000) != 1 || ::recv(socket.get(), &byte, 1, MSG_PEEK) != 1) return -1;
  return msSince(start);
}

// Milliseconds from spawning a program that does nothing to its end: what
// starting any process costs on this machine. -1 on failure.
double emptyProcess() {
  auto start = Clock::now();
  auto child = ChildProcess::spawn({"/bin/true", {}, ChildProcess::Stream::kNullDevice, ChildProcess::Stream::kNullDevice});
  if (!child) return -1;
  child.value().wait();
  return msSince(start);
}

// The `log` tool started directly, an entry written right after: milliseconds
// to its line, and the tool's memory then.
double logToolFirstEntry(int round, Memory& memory) {
  auto start = Clock::now();
  auto child = ChildProcess::spawn({testing::builtProgram("log"),
                                    {"stream", "--style", "ndjson", "--level", "default"},
                                    ChildProcess::Stream::kPipe,
                                    ChildProcess::Stream::kNullDevice});
  if (!child) return -1;
  std::string mark = "cost-first-entry-" + std::to_string(round);
  send(mark);
  UniqueFd out = child.value().takeStandardOutput();
  std::optional<std::string> line;
  while ((line = testing::readLine(out.get())) && line->find(mark) == std::string::npos) {
  }
  double elapsed = line ? msSince(start) : -1;
  memory = memoryOf(child.value().pid());
  child.value().terminate();
  child.value().wait();
  return elapsed;
}

// Many streams read at once: every socket is drained, and each reports when
// it has shown `mark` or ended.
class StreamReaders {
 public:
  explicit StreamReaders(std::vector<UniqueFd>& sockets) : sockets_(sockets) {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    tails_.resize(sockets.size());
    ended_.assign(sockets.size(), 0);
    for (size_t i = 0; i < sockets.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sockets[i].get(), &event);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StreamReaders() {
    stop_ = true;
    thread_.join();
  }

  // Waits until every open stream has shown `mark` or `limit` passed;
  // the number that showed it and the number that had ended.
  std::pair<long, long> waitForMark(const std::string& mark, std::chrono::seconds limit) {
    {
      std::lock_guard lock(mutex_);
      mark_ = mark;
      seen_.assign(sockets_.size(), 0);
    }
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::lock_guard lock(mutex_);
      long seen = 0, ended = 0;
      for (size_t i = 0; i < sockets_.size(); ++i) {
        seen += seen_[i];
        ended += ended_[i] && !seen_[i];
      }
      if (seen + ended == static_cast<long>(sockets_.size())) return {seen, ended};
      mutex_.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      mutex_.lock();
    }
    std::lock_guard lock(mutex_);
    long seen = std::count(seen_.begin(), seen_.end(), 1);
    long ended = 0;
    for (size_t i = 0; i < sockets_.size(); ++i) ended += ended_[i] && !seen_[i];
    return {seen, ended};
  }

 private:
  void run() {
    std::vector<char> buffer(1 << 16);
    epoll_event events[64];
    while (!stop_) {
      int n = ::epoll_wait(epoll_.get(), events, 64, 50);
      for (int e = 0; e < n; ++e) {
        size_t i = events[e].data.u64;
        ssize_t got = ::recv(sockets_[i].get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        std::lock_guard lock(mutex_);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          ended_[i] = 1;
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, sockets_[i].get(), nullptr);
          continue;
        }
        if (got < 0 || mark_.empty() || i >= seen_.size()) continue;
        std::string& tail = tails_[i];
        tail.append(buffer.data(), static_cast<size_t>(got));
        if (tail.find(mark_) != std::string::npos) seen_[i] = 1;
        if (tail.size() > mark_.size()) tail.erase(0, tail.size() - mark_.size());
      }
    }
  }

  std::vector<UniqueFd>& sockets_;
  UniqueFd epoll_;
  std::mutex mutex_;
  std::string mark_;
  std::vector<std::string> tails_;
  std::vector<char> seen_;
  std::vector<char> ended_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long availableKiB() {
  std::optional<std::string> info = testing::readFile("/proc/meminfo");
  if (!info) return 0;
  size_t at = info->find("MemAvailable:");
  return at == std::string::npos ? 0 : std::atol(info->c_str() + at + 13);
}

// The relay of the many-streams rounds runs as a user of its own, so that its
// log tools take that user's inotify instances and no other program's on the
// machine; group root reads the private journal's files.
constexpr uid_t kStreamsUser = 61717;

void manyStreams(int count) {
  testing::TempDir tools;
  // The tools' error output is kept, to say why a stream ended.
  std::string errors = tools / "log-errors";
  testing::writeFile(tools / "log",
                     "#!/bin/sh\nexec " + testing::builtProgram("log") + " \"$@\" 2>>" + errors + "\n", 0755);
  testing::writeFile(errors, "", 0666);
  ::chmod(tools.path().c_str(), 0755);
  testing::Isolation isolation;
  isolation.toolsDir = tools.path();
  std::string user = std::to_string(kStreamsUser);
  testing::StartedRelay relay = testing::startRelay(
      {"serve", "--no-auth", "--port", "0"}, isolation,
      {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--groups=0", "--"});
  pid_t relayPid = relay.program.pid();
  Memory idle = memoryOf(relayPid);
  int idleThreads = testing::threadCount(relayPid);
  long availableBefore = availableKiB();

  std::vector<UniqueFd> sockets;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    UniqueFd socket = testing::connectLoopback(relay.port);
    if (!socket || !testing::sendText(socket.get(), "{}\n") || !testing::readLine(socket.get(), std::chrono::seconds(30))) {
      std::printf("  stream %d could not be opened\n", i + 1);
      break;
    }
    sockets.push_back(std::move(socket));
  }
  double openSeconds = msSince(start) / 1000;
  StreamReaders readers(sockets);
  // Every tool shows the relay's "client connected" entries of the streams
  // opened after it; the probe comes once those are through.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string mark = "cost-probe-" + std::to_string(count);
  send(mark);
  auto [delivering, ended] = readers.waitForMark(mark, std::chrono::seconds(60));

  std::vector<pid_t> toolPids = testing::childProcesses(relayPid);
  long toolPrivate = 0, toolPss = 0;
  for (pid_t tool : toolPids) {
    Memory memory = memoryOf(tool);
    toolPrivate += memory.privateKiB;
    toolPss += memory.pss;
  }
  Memory busy = memoryOf(relayPid);
  int threads = testing::threadCount(relayPid);
  long availableDrop = availableBefore - availableKiB();
  std::printf("%d streams opened in %.1f s: %ld deliver a new entry, %ld ended, %zu log tools running\n",
              static_cast<int>(sockets.size()), openSeconds, delivering, ended, toolPids.size());
  std::printf("  relay: %d threads (%d idle); resident %.1f MiB, private %.1f MiB (idle %.1f / %.1f MiB)\n", threads,
              idleThreads, busy.rss / 1024.0, busy.privateKiB / 1024.0, idle.rss / 1024.0, idle.privateKiB / 1024.0);
  if (!toolPids.empty()) {
    std::printf("  log tools: private %.1f MiB in all, %.2f MiB each; PSS %.2f MiB each\n", toolPrivate / 1024.0,
                toolPrivate / 1024.0 / static_cast<double>(toolPids.size()),
                toolPss / 1024.0 / static_cast<double>(toolPids.size()));
  }
  std::printf("  machine: available memory %.1f MiB lower\n", availableDrop / 1024.0);
  std::optional<std::string> complaints = testing::readFile(errors);
  if (complaints && !complaints->empty()) {
    std::map<std::string, int> distinct;
    size_t start = 0;
    while (start < complaints->size()) {
      size_t end = complaints->find('\n', start);
      if (end == std::string::npos) end = complaints->size();
      ++distinct[complaints->substr(start, end - start)];
      start = end + 1;
    }
    for (const auto& [line, times] : distinct) std::printf("  log tools said %d times: %s\n", times, line.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 100, 1000};

  std::string error;
  auto sandbox = testing::JournalSandbox::create(error);
  if (!sandbox) {
    std::fprintf(stderr, "stream_cost_bench: %s\n", error.c_str());
    return 1;
  }
  mosslark::bench::printMachine();
  std::printf("\n");

  {
    testing::TempDir tools;
    std::filesystem::create_symlink(std::string(MOSSLARK_BUILD_DIR) + "/bench/relay/fast_writer", tools / "log");
    testing::Isolation isolation;
    isolation.toolsDir = tools.path();
    isolation.environment = {"BENCH_WRITER_MODE=first-line"};
    testing::StartedRelay relay = testing::startRelay({"serve", "--no-auth", "--port", "0"}, isolation);
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) times.push_back(firstByte(relay.port));
    std::printf("start of a stream (ms)                           median      p95      max  failed\n");
    printTimes("connect to first byte, a tool that writes at once", times);
    std::vector<double> empty;
    for (int i = 0; i < 40; ++i) empty.push_back(emptyProcess());
    printTimes("for comparison: /bin/true, spawn to its end", empty);
  }
  {
    std::vector<double> times;
    Memory memory;
    for (int i = 0; i < 20; ++i) times.push_back(logToolFirstEntry(i, memory));
    printTimes("log tool alone: start to its first entry", times);
    std::printf("\nlog tool following the journal: resident %.2f MiB, PSS %.2f MiB, private %.2f MiB\n\n",
                memory.rss / 1024.0, memory.pss / 1024.0, memory.privateKiB / 1024.0);
  }
  for (int count : counts) manyStreams(count);
  return 0;
}
