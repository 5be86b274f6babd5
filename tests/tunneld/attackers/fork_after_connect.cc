// fork-after-connect SOCKET SIGNED_CLIENT TRIES
//
// Each try: a process connects to the daemon and forks; the child keeps the
// socket while the parent executes the signed client (which holds a
// connection of its own), so that the daemon finds signed code behind the
// connection's process ID. The unsigned child then speaks on the connection:
// on even tries at once and for as long as it can, on odd tries only after a
// greeting. Prints one line:
//   tries=N greeted=G answered=A
// where G counts tries whose child saw the daemon's greeting, and A the
// replies the unsigned child got (every one of them is a fault).
#include <cstdio>
#include <cstdlib>

#include "tests/tunneld/attackers/attack_support.h"

namespace {

// What the child saw: bit 0 greeted, the rest the number of answers.
int speakAsTheChild(int fd, bool atOnce) {
  attack::LineReader reader(fd);
  bool greeted = false;
  int answers = 0;
  auto take = [&](const std::string& line) {
    if (attack::isGreeting(line)) greeted = true;
    if (attack::isAnswer(line)) ++answers;
  };
  if (atOnce) {
    for (int id = 1; id <= 200 && !reader.ended(); ++id) {
      if (!attack::sendAll(fd, attack::request("ping", id))) break;
      if (auto line = reader.next(std::chrono::milliseconds(10))) take(*line);
    }
  } else if (auto first = reader.next(std::chrono::milliseconds(3000)); first) {
    take(*first);
    if (greeted) attack::sendAll(fd, attack::request("listTunnels", 1) + attack::request("ping", 2));
  }
  while (auto line = reader.next(std::chrono::milliseconds(1000))) take(*line);
  return (answers << 1) | (greeted ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fork-after-connect SOCKET SIGNED_CLIENT TRIES\n");
    return 2;
  }
  const std::string socketPath = argv[1];
  const std::string client = argv[2];
  const int tries = std::atoi(argv[3]);
  int greeted = 0, answered = 0;
  for (int attempt = 0; attempt < tries; ++attempt) {
    int seen = attack::connectForkAndExec(
        socketPath, client, [&](int fd) { return speakAsTheChild(fd, attempt % 2 == 0); }, [](int) {});
    if (seen < 0) continue;
    greeted += seen & 1;
    answered += seen >> 1;
    if (seen >> 1) std::fprintf(stderr, "try %d: the unsigned child got %d answers\n", attempt, seen >> 1);
  }
  std::printf("tries=%d greeted=%d answered=%d\n", tries, greeted, answered);
  return 0;
}
