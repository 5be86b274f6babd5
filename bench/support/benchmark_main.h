// main() of the Google Benchmark binaries: their own context (cores, load
// average) and the machine line of bench_machine.h (with the kernel) before
// the figures. Header-only; link benchmark::benchmark and mosslark_bench_support.
#pragma once

#include <benchmark/benchmark.h>

#include "bench/support/bench_machine.h"

namespace mosslark::bench {

inline int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("machine", machineLine());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace mosslark::bench
