// Relay benchmarks, one run, figures side by side:
//   - stream throughput from a child writing as fast as it can to a local
//     reader: the relay, socat (EXEC: to TCP-LISTEN:), and a plain pipe;
//   - time from connect to the first byte of child output with 1, 50 and 500
//     concurrent streams;
//   - the relay's resident memory with 1,000 connections in their handshake;
//   - how soon a quiet stream's log tool is stopped once its client leaves
//     (a close, a half-close), and when a client that trickles its handshake
//     one byte every two seconds is answered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "bench/support/bench_machine.h"
#include "platform/child_process.h"
#include "platform/io.h"
#include "tests/support/process_state.h"
#include "tests/support/test_support.h"

using namespace mosslark;
using namespace mosslark::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kThroughputBytes = 2ull << 30;  // 2 GiB per run

std::string writerPath() { return std::string(MOSSLARK_BUILD_DIR) + "/bench/relay/fast_writer"; }

// Reads and discards `bytes` bytes from `fd`; MB/s.
double drain(int fd, uint64_t bytes) {
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  auto start = Clock::now();
  while (total < bytes) {
    ssize_t n = readSome(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / seconds / 1e6;
}

double relayThroughput(uint16_t port) {
  UniqueFd socket = connectLoopback(port);
  sendText(socket.get(), "{}\n");
  readLine(socket.get());
  return drain(socket.get(), kThroughputBytes);
}

double socatThroughput() {
  uint16_t port = 40000 + static_cast<uint16_t>(getpid() % 20000);
  auto socat = ChildProcess::spawn({"/usr/bin/socat",
                                    {"TCP-LISTEN:" + std::to_string(port) + ",reuseaddr", "EXEC:" + writerPath()},
                                    ChildProcess::Stream::kNullDevice, ChildProcess::Stream::kNullDevice});
  if (!socat) return 0;
  UniqueFd socket;
  eventually([&] { return (socket = connectLoopback(port, AF_INET)).valid(); }, std::chrono::milliseconds(5000));
  double rate = drain(socket.get(), kThroughputBytes);
  socket.reset();
  socat.value().terminate();
  socat.value().wait();
  return rate;
}

double pipeThroughput() {
  auto writer = ChildProcess::spawn({writerPath(), {}, ChildProcess::Stream::kPipe, ChildProcess::Stream::kNullDevice});
  if (!writer) return 0;
  UniqueFd out = writer.value().takeStandardOutput();
  double rate = drain(out.get(), kThroughputBytes);
  out.reset();
  writer.value().terminate();
  writer.value().wait();
  return rate;
}

// Milliseconds from connect to the first byte of the child's output for one
// new stream; the socket is kept open in `streams`. -1 on failure.
double openStream(uint16_t port, std::vector<UniqueFd>& streams) {
  auto start = Clock::now();
  UniqueFd socket = connectLoopback(port);
  if (!socket || !sendText(socket.get(), "{}\n") || !readLine(socket.get(), std::chrono::milliseconds(30000))) {
    return -1;
  }
  char byte;
  pollfd entry{socket.get(), POLLIN, 0};
  if (::poll(&entry, 1, 30000) != 1 || ::recv(socket.get(), &byte, 1, MSG_PEEK) != 1) return -1;
  double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  streams.push_back(std::move(socket));
  return elapsed;
}

// With `active` streams already running, the times of 20 more, one after another.
std::vector<double> firstByteTimes(uint16_t port, int active, std::vector<UniqueFd>& streams) {
  while (static_cast<int>(streams.size()) < active) {
    if (openStream(port, streams) < 0) break;
  }
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    std::vector<UniqueFd> probe;
    times.push_back(openStream(port, probe));
  }
  return times;
}

// `count` clients connecting in the same instant; per client, the time to the
// first byte (-1 on failure).
std::vector<double> burstTimes(uint16_t port, int count) {
  std::vector<double> times(static_cast<size_t>(count), -1);
  std::vector<std::vector<UniqueFd>> kept(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { times[static_cast<size_t>(i)] = openStream(port, kept[static_cast<size_t>(i)]); });
  }
  for (auto& thread : threads) thread.join();
  return times;
}

void printTimes(const std::string& label, std::vector<double> times) {
  long failed = std::count(times.begin(), times.end(), -1.0);
  times.erase(std::remove(times.begin(), times.end(), -1.0), times.end());
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times.empty() ? 0.0 : times[static_cast<size_t>(q * (times.size() - 1))]; };
  std::printf("  %-34s %8.2f %8.2f %8.2f %7ld\n", label.c_str(), at(0.5), at(0.95), times.empty() ? 0 : times.back(),
              failed);
}

// Children of `parent`, from /proc.
int childCount(pid_t parent) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    auto stat = readFile("/proc/" + name + "/stat");
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close != std::string::npos && std::atol(stat->c_str() + close + 4) == parent) ++count;
  }
  return count;
}

// Milliseconds from a streaming client leaving (closing, or half-closing
// with `halfClose`) to the relay having no child left; -1 on failure.
double toolStopTime(const StartedRelay& relay, bool halfClose) {
  UniqueFd socket = connectLoopback(relay.port);
  if (!socket || !sendText(socket.get(), "{}\n") || !readLine(socket.get())) return -1;
  if (!eventually([&] { return childCount(relay.program.pid()) == 1; }, std::chrono::milliseconds(5000))) return -1;
  auto start = Clock::now();
  if (halfClose) {
    ::shutdown(socket.get(), SHUT_WR);
  } else {
    socket.reset();
  }
  while (childCount(relay.program.pid()) != 0) {
    if (Clock::now() - start > std::chrono::seconds(30)) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long residentKiB(pid_t pid) {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 6));
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  mosslark::bench::printMachine();
  raiseDescriptorLimit();
  TempDir tools;
  std::filesystem::create_symlink(writerPath(), tools / "log");

  std::printf("relay benchmarks (%u cores)\n\n", std::thread::hardware_concurrency());
  {
    Isolation isolation;
    isolation.toolsDir = tools.path();
    StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"}, isolation);
    double viaRelay = relayThroughput(relay.port);
    double viaSocat = socatThroughput();
    double viaPipe = pipeThroughput();
    std::printf("stream throughput, %llu MiB from a child writing as fast as it can:\n",
                static_cast<unsigned long long>(kThroughputBytes >> 20));
    std::printf("  %-28s %8.0f MB/s\n", "mosslark-relay (TCP)", viaRelay);
    std::printf("  %-28s %8.0f MB/s\n", "socat EXEC: to TCP-LISTEN:", viaSocat);
    std::printf("  %-28s %8.0f MB/s\n\n", "plain pipe", viaPipe);
  }
  {
    Isolation isolation;
    isolation.toolsDir = tools.path();
    isolation.environment = {"BENCH_WRITER_MODE=first-line"};
    StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"}, isolation);
    std::printf("connect to first byte of child output (ms):\n");
    std::printf("  %-34s %8s %8s %8s %7s\n", "", "median", "p95", "max", "failed");
    std::vector<UniqueFd> streams;
    for (int active : {0, 49, 499}) {
      printTimes("new stream, " + std::to_string(active + 1) + " streams running",
                 firstByteTimes(relay.port, active, streams));
    }
    streams.clear();
    // The burst starts once the relay has ended the streams just closed.
    if (!eventually([&] { return childProcesses(relay.program.pid()).empty(); }, std::chrono::milliseconds(10000))) {
      std::printf("  (%zu streams of the closed clients still running)\n",
                  childProcesses(relay.program.pid()).size());
    }
    printTimes("50 clients connecting at once", burstTimes(relay.port, 50));
    std::printf("\n");
  }
  {
    StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"});
    long before = residentKiB(relay.program.pid());
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 1000; ++i) waiting.push_back(connectLoopback(relay.port));
    long opened = std::count_if(waiting.begin(), waiting.end(), [](const UniqueFd& fd) { return fd.valid(); });
    // Measured once every connection has its thread.
    eventually([&] { return threadCount(relay.program.pid()) > opened; }, std::chrono::milliseconds(10000));
    long during = residentKiB(relay.program.pid());
    std::printf("resident memory of the relay:\n");
    std::printf("  %-36s %8.1f MiB\n", "idle", before / 1024.0);
    std::printf("  %-36s %8.1f MiB\n\n", (std::to_string(opened) + " connections in their handshake").c_str(),
                during / 1024.0);
  }
  {
    TempDir quiet;
    writeFile(quiet / "log", "#!/bin/sh\nexec sleep 600\n", 0755);
    Isolation isolation;
    isolation.toolsDir = quiet.path();
    StartedRelay relay = startRelay({"serve", "--no-auth", "--port", "0"}, isolation);
    std::printf("a quiet stream's log tool gone after its client leaves (ms):\n");
    std::printf("  %-34s %8s %8s %8s %7s\n", "", "median", "p95", "max", "failed");
    for (bool halfClose : {false, true}) {
      std::vector<double> times;
      for (int i = 0; i < 20; ++i) times.push_back(toolStopTime(relay, halfClose));
      printTimes(halfClose ? "client half-closes" : "client closes", times);
    }
    UniqueFd trickling = connectLoopback(relay.port);
    auto start = Clock::now();
    std::optional<std::string> reply;
    while (!reply && Clock::now() - start < std::chrono::seconds(30)) {
      ::send(trickling.get(), " ", 1, MSG_NOSIGNAL);
      reply = readLine(trickling.get(), std::chrono::milliseconds(2000));
    }
    std::printf("\na handshake trickled one byte every 2 s: answered \"%s\" after %.2f s\n",
                reply.value_or("nothing").c_str(), std::chrono::duration<double>(Clock::now() - start).count());
  }
  return 0;
}
