/*
 * Describes the host in one line from sysconf, uname and /proc/loadavg, and puts "unknown" where
 * the load text or the kernel release cannot be read.
 */
#include "bench/support/bench_machine.h"

#include <cstdio>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace mosslark::bench {

namespace {

std::string loadText() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

}  // namespace

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  if (!(in >> one)) return -1;
  return one;
}

std::string machineLine() {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  struct utsname name {};
  std::string kernel = ::uname(&name) == 0 ? name.release : "unknown";
  return std::to_string(cores) + " cores, load average " + loadText() + ", kernel " + kernel;
}

void printMachine() {
  std::printf("machine: %s\n", machineLine().c_str());
  // A piped stdout is fully buffered, so without this the line could come out after text written
  // past stdio.
  std::fflush(stdout);
}

}  // namespace mosslark::bench
