// machine-holder: boots a machine and holds it, so that a test can kill the
// holder and watch the machine go. Prints "leader PID", "directory PATH",
// "cgroup PATH" lines and then "ready"; or "skip: REASON" or "failed: REASON"
// (exit status 2). Waits until its standard input ends.
#include <cstdio>
#include <unistd.h>

#include "platform/io.h"
#include "tests/systemd/booted_machine.h"

int main() {
  using mosslark::testing::BootedMachine;
  BootedMachine::BootResult result = BootedMachine::boot();
  if (!result.machine) {
    std::printf("%s: %s\n", result.skip.empty() ? "failed" : "skip",
                result.skip.empty() ? result.failure.c_str() : result.skip.c_str());
    return 2;
  }
  std::printf("leader %d\ndirectory %s\n", static_cast<int>(result.machine->leader()),
              result.machine->runtimeDirectory().c_str());
  for (const std::string& cgroup : result.machine->cgroups()) std::printf("cgroup %s\n", cgroup.c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  char byte;
  while (mosslark::readSome(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
