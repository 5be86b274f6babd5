#include "tests/support/process_state.h"

#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace mosslark::testing {

namespace {

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::string taskPath(pid_t pid, pid_t thread, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread == 0 ? pid : thread) + "/" + entry;
}

// /proc/PID/stat and its threads' are "PID (NAME) STATE PPID ...", where the
// name may hold spaces and parentheses: the fields after the last ')'.
std::optional<std::string> fieldsAfterName(const std::string& statPath) {
  std::optional<std::string> stat = readFile(statPath);
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return stat->substr(close + 2);
}

// The system calls of a program that waits for something from outside.
bool isInputWait(long number) {
  static const long kWaits[] = {
#ifdef SYS_accept
      SYS_accept,
#endif
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
      SYS_accept4, SYS_ppoll, SYS_pselect6, SYS_epoll_pwait, SYS_read, SYS_recvfrom, SYS_recvmsg,
  };
  for (long wait : kWaits) {
    if (wait == number) return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> childProcesses(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::optional<std::string> fields = fieldsAfterName(std::string("/proc/") + entry->d_name + "/stat");
    if (!fields || fields->size() < 3) continue;
    if (static_cast<pid_t>(std::atol(fields->c_str() + 2)) == parent) {
      children.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  ::closedir(proc);
  return children;
}

std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* tasks = ::opendir(procPath(pid, "task").c_str());
  if (tasks == nullptr) return threads;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  ::closedir(tasks);
  return threads;
}

int threadCount(pid_t pid) { return static_cast<int>(threadsOf(pid).size()); }

char stateOf(pid_t pid, pid_t thread) {
  std::optional<std::string> fields = fieldsAfterName(taskPath(pid, thread, "stat"));
  return fields ? (*fields)[0] : '\0';
}

std::string executableOf(pid_t pid) {
  char target[PATH_MAX];
  ssize_t length = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool isWaitingForInput(pid_t pid, pid_t thread) {
  // "running" while on a processor or ready to run; otherwise the number of
  // the system call it sleeps in, then its arguments.
  std::optional<std::string> call = readFile(taskPath(pid, thread, "syscall"));
  if (!call || call->empty() || (*call)[0] < '0' || (*call)[0] > '9') return false;
  return isInputWait(std::atol(call->c_str()));
}

}  // namespace mosslark::testing
