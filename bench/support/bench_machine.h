// The machine a benchmark runs on, printed before its figures, so that a
// figure is never read without the load it was taken under: cores, the load
// average, the kernel. Thread-safe (reads /proc and uname only).
#pragma once

#include <string>

namespace mosslark::bench {

// "2 cores, load average 0.52 0.61 0.90, kernel 6.1.0-18-amd64"
std::string machineLine();

// The load average over the last minute, or -1 when it cannot be read.
double loadAverage();

// Prints "machine: " and machineLine() on standard output.
void printMachine();

}  // namespace mosslark::bench
