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
  std::vector<double> updateMs;
  for (int run = 0; run < runs; ++run) {
    mosslark::UniqueFd client = connectLoopback(relay.port());
    sendAll(client.get(), updateHandshake("T", "9.0." + std::to_string(run), kUpdateSize, digest) + "\n");
    if (readLine(client.get()) != "{\"ok\":true}") {
      std::fprintf(stderr, "update_bench: no go-ahead\n");
      return 1;
    }
    auto start = Clock::now();
    sendAll(client.get(), build);
    std::optional<std::string> line = readLine(client.get(), milliseconds(60000));
    auto end = Clock::now();
    if (!line || line->find("\"updated\"") == std::string::npos) {
      std::fprintf(stderr, "update_bench: update failed: %s\n", line.value_or("(no reply)").c_str());
      return 1;
    }
    updateMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    if (relay.nextListeningPort() != relay.port()) {
      std::fprintf(stderr, "update_bench: the relay did not come back\n");
      return 1;
    }
  }

  std::vector<double> baselineMs;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    Outcome sum = runToEnd({"/usr/bin/sha256sum", buildPath});
    Outcome copy = runToEnd({"/bin/cp", buildPath, relay.root() + "/copy"});
    auto end = Clock::now();
    if (sum.exitStatus != 0 || copy.exitStatus != 0 || sum.out.substr(0, 64) != digest) {
      std::fprintf(stderr, "update_bench: sha256sum or cp failed\n");
      return 1;
    }
    baselineMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  const double update = median(updateMs), baseline = median(baselineMs);
  std::printf("64 MiB update, first byte to success line: median %.0f ms (runs: %s)\n", update,
              listOf(updateMs).c_str());
  std::printf("sha256sum + cp of the same bytes:          median %.0f ms (runs: %s)\n", baseline,
              listOf(baselineMs).c_str());
  std::printf("ratio: %.2f (goal: at most 1.5)\n", update / baseline);
  return 0;
}
