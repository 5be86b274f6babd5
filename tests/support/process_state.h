// What a running process is doing, read from /proc: its children, its threads,
// and whether it sleeps waiting for input. A test waits for the state it means
// to test (a daemon settled in accept, a reader settled in poll) instead of
// sleeping for a while and hoping the program got there.
//
// Reading another user's process needs root (tests run as root); a process
// that has gone reads as no children, no threads and not waiting.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace mosslark::testing {

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> childProcesses(pid_t parent);

// The thread IDs of `pid`, the main thread's (`pid`) among them.
std::vector<pid_t> threadsOf(pid_t pid);
int threadCount(pid_t pid);

// The scheduler state letter of a thread of `pid` (the main thread when
// `thread` is 0): 'R' running, 'S' asleep, 'T' stopped, 'Z' a zombie...; 0
// when it has gone.
char stateOf(pid_t pid, pid_t thread = 0);

// The path of the file `pid` runs (its /proc/PID/exe); empty when it has gone.
std::string executableOf(pid_t pid);

// True when a thread of `pid` (the main thread when `thread` is 0) sleeps in
// a call that waits for input or a client (accept, poll, select, epoll, read,
// recv): it has done what it could and now waits for the outside world.
bool isWaitingForInput(pid_t pid, pid_t thread = 0);

}  // namespace mosslark::testing
