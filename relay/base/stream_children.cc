#include "relay/base/stream_children.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>

#include "platform/io.h"

namespace mosslark::relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTermGrace = std::chrono::seconds(2);

// A stream's tool is signalled and reaped either by its own stream or, once a
// restart has begun, by the restart: never by both, so no signal can reach a
// pid that was reaped and reused meanwhile.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<pid_t> running;  // started and not yet handed back by their stream
  int beingReaped = 0;      // handed back, their streams still waiting for them
  bool restarting = false;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// The restart owns every tool from now on; this thread ends with the image.
[[noreturn]] void waitForTheNewImage(std::unique_lock<std::mutex>& lock) {
  while (true) registry().changed.wait(lock);
}

// Reaps `pid`: waits until `deadline` for it to end, then kills it.
void reapBy(pid_t pid, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t rc = retryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (rc != 0) return;  // reaped, or not ours to wait for
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
}

}  // namespace

Result<ChildProcess> startStreamChild(const ChildProcess::Options& options) {
  Registry& shared = registry();
  std::unique_lock lock(shared.mutex);
  if (shared.restarting) waitForTheNewImage(lock);
  Result<ChildProcess> child = ChildProcess::spawn(options);
  if (child) shared.running.insert(child.value().pid());
  return child;
}

int stopStreamChild(ChildProcess& child) {
  Registry& shared = registry();
  {
    std::unique_lock lock(shared.mutex);
    if (shared.restarting) waitForTheNewImage(lock);
    shared.running.erase(child.pid());
    ++shared.beingReaped;
  }
  child.terminate();
  const int status = child.wait();
  std::lock_guard lock(shared.mutex);
  --shared.beingReaped;
  shared.changed.notify_all();
  return status;
}

void stopStreamChildrenForRestart() {
  Registry& shared = registry();
  std::unique_lock lock(shared.mutex);
  shared.restarting = true;
  for (pid_t pid : shared.running) ::kill(pid, SIGTERM);
  // Streams already reaping their own tool finish that first.
  shared.changed.wait(lock, [&] { return shared.beingReaped == 0; });
  const Clock::time_point deadline = Clock::now() + kTermGrace;
  for (pid_t pid : shared.running) reapBy(pid, deadline);
  shared.running.clear();
}

}  // namespace mosslark::relay
