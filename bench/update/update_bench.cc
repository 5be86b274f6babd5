// How long a 64 MiB self-update takes, from the first byte of the build to the
// success line, against `sha256sum` plus `cp` of the same bytes (the work any
// updater must do at least: read, digest, write). Runs the real relay in a
// private mount namespace with a codesign that accepts at once, so the figure
// is the relay's own transfer, digest, staging and install.
//
//   update_bench [runs]     (default 5; needs root for the mount namespace)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "tests/update/update_fixture.h"

using namespace mosslark::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kUpdateSize = size_t{64} << 20;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string listOf(const std::vector<double>& values) {
  std::string text;
  for (double value : values) text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(value + 0.5));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  mosslark::bench::printMachine();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  RelayUnderTest relay;
  writeFile(relay.toolsDir() + "/codesign", "#!/bin/sh\nexit 0\n", 0755);

  // A runnable relay padded to exactly 64 MiB, so each accepted update can
  // restart into it.
  std::string build = readFile(relay.originalBinary()).value();
  std::mt19937_64 random(42);
  while (build.size() < kUpdateSize) build.push_back(static_cast<char>(random()));
  build.resize(kUpdateSize);
  const std::string digest = sha256Hex(build);
  const std::string buildPath = relay.root() + "/build";
  writeFile(buildPath, build, 0755);

  if (!relay.start({relay.executable(), "serve", "--token", "T", "--port", "0"})) {
    std::fprintf(stderr, "update_bench: the relay did not start\n");
    return 1;
  }
  int version = 0;
  // One update: its time, or a negative figure when it failed.
  auto timeUpdate = [&]() -> double {
    mosslark::UniqueFd client = connectLoopback(relay.port());
    sendAll(client.get(), updateHandshake("T", "9.0." + std::to_string(version++), kUpdateSize, digest) + "\n");
    if (readLine(client.get()) != "{\"ok\":true}") return -1;
    auto start = Clock::now();
    sendAll(client.get(), build);
    std::optional<std::string> line = readLine(client.get(), milliseconds(60000));
    auto end = Clock::now();
    if (!line || line->find("\"updated\"") == std::string::npos) return -1;
    if (relay.nextListeningPort() != relay.port()) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
  };
  // The baseline writes a new file each time, as the relay's staging does.
  const std::string copyPath = relay.root() + "/copy";
  auto timeBaseline = [&]() -> double {
    std::remove(copyPath.c_str());
    auto start = Clock::now();
    Outcome sum = runToEnd({"/usr/bin/sha256sum", buildPath});
    Outcome copy = runToEnd({"/bin/cp", buildPath, copyPath});
    auto end = Clock::now();
    if (sum.exitStatus != 0 || copy.exitStatus != 0 || sum.out.substr(0, 64) != digest) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
  };

  // One untimed round of each first (caches, first use of fresh memory), then
  // the two sides in turn so that a change in the machine's load hits both.
  std::vector<double> updateMs, baselineMs;
  for (int run = -1; run < runs; ++run) {
    double update = timeUpdate();
    double baseline = timeBaseline();
    if (update < 0 || baseline < 0) {
      std::fprintf(stderr, "update_bench: %s failed\n", update < 0 ? "the update" : "sha256sum or cp");
      return 1;
    }
    if (run < 0) continue;
    updateMs.push_back(update);
    baselineMs.push_back(baseline);
  }

  const double update = median(updateMs), baseline = median(baselineMs);
  std::printf("64 MiB update, first byte to success line: median %.0f ms (runs: %s)\n", update,
              listOf(updateMs).c_str());
  std::printf("sha256sum + cp of the same bytes:          median %.0f ms (runs: %s)\n", baseline,
              listOf(baselineMs).c_str());
  std::printf("ratio: %.2f (goal: at most 1.5)\n", update / baseline);
  return 0;
}
