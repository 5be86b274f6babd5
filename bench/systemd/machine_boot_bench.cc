// How long the tests' systemd machine takes to boot and to go, and what it
// holds while it runs: machine_boot_bench [RUNS] boots RUNS machines one after
// another and prints a line for each and the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/support/bench_machine.h"
#include "tests/systemd/booted_machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sorts its own copy, so the caller's values keep their run order. An even count yields the upper
// middle value: 10, 20, 30, 40 gives index 2, so 30.
long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  mosslark::bench::printMachine();
  using mosslark::testing::BootedMachine;
  // atoi turns text that is no number into 0, which max raises to 1, so the medians have at least
  // one run behind them.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<long> boots, readies, teardowns, pss;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    BootedMachine::BootResult result = BootedMachine::boot();
    if (!result.machine) {
      // One boot without a machine ends the whole benchmark, with no medians; the skip reason wins
      // over the failure when it is set.
      std::printf("no machine: %s\n", result.skip.empty() ? result.failure.c_str() : result.skip.c_str());
      return 1;
    }
    // Taken before memoryUse(), so that the cost of measuring memory stays out of the figure.
    const long ready = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    BootedMachine::MemoryUse use = result.machine->memoryUse();
    const long boot = result.machine->bootTime().count();
    auto stopping = Clock::now();
    // Ends the machine inside the timed span, and before the next run boots its own.
    result.machine.reset();
    const long teardown = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping).count();
    std::printf("run %d: boot %ld ms (ready for the test %ld ms), %d processes, %.1f MiB PSS, teardown %ld ms\n",
                run + 1, boot, ready, use.processes, static_cast<double>(use.pssKib) / 1024, teardown);
    boots.push_back(boot);
    readies.push_back(ready);
    teardowns.push_back(teardown);
    pss.push_back(static_cast<long>(use.pssKib));
  }
  std::printf("median of %d: boot %ld ms, ready %ld ms, %.1f MiB PSS, teardown %ld ms\n", runs, median(boots),
              median(readies), static_cast<double>(median(pss)) / 1024, median(teardowns));
  return 0;
}
