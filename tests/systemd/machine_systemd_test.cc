// The booted machine itself: what a test gets (a user in a logind session
// with a service manager, no network beyond its loopback), and that nothing
// of it stays behind: not when the test ends, not when it is killed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "tests/systemd/systemd_test.h"
#include "tests/tunneld/tunneld_fixture.h"

#ifndef MACHINE_HOLDER_PATH
#error "MACHINE_HOLDER_PATH must name machine-holder"
#endif

namespace mosslark::testing {
namespace {

namespace fs = std::filesystem;

// What a machine leaves while it runs, to look for after it has gone.
struct Traces {
  pid_t leader = 0;
  std::string directory;
  std::vector<std::string> cgroups;
};

// What of `traces` is still there; empty when nothing is.
std::string remaining(const Traces& traces) {
  std::string left;
  if (fs::exists(traces.directory)) left += "directory " + traces.directory + "; ";
  for (const std::string& cgroup : traces.cgroups) {
    if (fs::exists(cgroup)) left += "cgroup " + cgroup + "; ";
  }
  if (traces.leader > 1 && !processEnded(traces.leader)) left += "PID 1 (" + std::to_string(traces.leader) + "); ";
  if (readFile("/proc/self/mountinfo").value_or("").find(traces.directory) != std::string::npos) {
    left += "mounts under " + traces.directory + "; ";
  }
  return left;
}

TEST(SystemdMachineTest, BootsAManagerWithSessionsAndLeavesNoTrace) {
  BootedMachine::BootResult result = BootedMachine::boot();
  if (!result.skip.empty()) GTEST_SKIP() << "no real systemd here: " << result.skip;
  ASSERT_TRUE(result.machine) << result.failure;
  Traces traces{result.machine->leader(), result.machine->runtimeDirectory(), result.machine->cgroups()};
  ASSERT_FALSE(traces.cgroups.empty());
  EXPECT_NE(remaining(traces), "");
  {
    const BootedMachine& machine = *result.machine;
    EXPECT_EQ(machine.run({"systemctl", "is-system-running"}).out, "running\n");
    BootedMachine::MemoryUse use = machine.memoryUse();
    std::cout << "[ figures  ] boot " << machine.bootTime().count() << " ms, " << use.processes
              << " processes, " << use.pssKib / 1024 << " MiB PSS\n";

    const uid_t uid = machine.addUser("lark");
    Outcome session = machine.login("lark", "id -u; echo $XDG_RUNTIME_DIR; systemctl --user is-system-running");
    EXPECT_EQ(session.out, std::to_string(uid) + "\n/run/user/" + std::to_string(uid) + "\nrunning\n")
        << session.err;
    // Only the loopback: nothing the tests start is reachable from outside.
    EXPECT_EQ(machine.run({"ls", "/sys/class/net"}).out, "lo\n");
    // The built programs stand at their install paths.
    EXPECT_EQ(machine.run({BootedMachine::installedPath("bin/mosslark-relay"), "--version"}).exitStatus, 0);
  }
  result.machine.reset();
  EXPECT_EQ(remaining(traces), "");
}

TEST(SystemdMachineTest, AKilledTestLeavesNoTrace) {
  ClientProcess holder = ClientProcess::start({MACHINE_HOLDER_PATH});
  Traces traces;
  while (true) {
    std::optional<std::string> line = holder.readLine(milliseconds(120000));
    ASSERT_TRUE(line) << "machine-holder said nothing more";
    if (line->rfind("skip: ", 0) == 0) GTEST_SKIP() << "no real systemd here: " << line->substr(6);
    ASSERT_NE(line->rfind("failed: ", 0), 0u) << *line;
    if (*line == "ready") break;
    if (line->rfind("leader ", 0) == 0) traces.leader = static_cast<pid_t>(std::atoi(line->c_str() + 7));
    if (line->rfind("directory ", 0) == 0) traces.directory = line->substr(10);
    if (line->rfind("cgroup ", 0) == 0) traces.cgroups.push_back(line->substr(7));
  }
  ASSERT_GT(traces.leader, 1);
  ASSERT_NE(remaining(traces), "");

  // Killed as a test runner kills a test that ran out of time: at once, with
  // all of its children.
  ASSERT_TRUE(signalProcessGroup(holder.pid(), SIGKILL));
  ASSERT_TRUE(holder.wait(milliseconds(10000)));
  std::string left;
  EXPECT_TRUE(eventually([&] { return (left = remaining(traces)).empty(); }, milliseconds(60000))) << left;
}

}  // namespace
}  // namespace mosslark::testing
