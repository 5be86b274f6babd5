/*
 * Checks the stale-engine pattern, the engine's arguments, the port poll and the single connection
 * attempt. The pattern is run through the C library's extended regular expressions against sample
 * command lines. The poll runs on a clock that moves only when something sleeps on it, so attempts
 * and pauses can be counted exactly and no real time passes. The connection attempt uses real
 * loopback sockets and the real clock.
 */
#include "tunneld/go_ios_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex.h>

#include "platform/socket.h"

namespace mosslark::tunneld {
namespace {

// True when the ERE `pattern` matches somewhere in `text`, as pkill reads it.
bool ereMatches(const std::string& pattern, const std::string& text) {
  regex_t compiled;
  // A pattern that does not compile counts as no match, so a broken escape fails the rows that
  // expect true. REG_NOSUB asks for a yes or no only, which is why regexec gets no match array.
  if (::regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool match = ::regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&compiled);
  return match;
}

TEST(GoIosEngineTest, StalePatternMatchesExactlyEnginesFromItsOwnPath) {
  // `ended` says whether pkill would pick the process. Unescaped, "(beta)" would be a group
  // matching plain "beta", and the dot in "a.b" would match "aXb"; the rows expecting false catch
  // both. The vi row needs the anchor at the start, and the version row needs " tunnel" after the
  // path.
  struct Case {
    std::string path;
    std::string commandLine;
    bool ended;
  } cases[] = {
      {"/opt/Moss Lark (beta)/go-ios", "/opt/Moss Lark (beta)/go-ios tunnel start --tunnel-info-port=28100", true},
      {"/opt/Moss Lark (beta)/go-ios", "/opt/Moss Lark beta/go-ios tunnel start", false},
      {"/opt/a.b/go-ios", "/opt/a.b/go-ios tunnel start", true},
      {"/opt/a.b/go-ios", "/opt/aXb/go-ios tunnel start", false},
      {"/opt/x+[y]{2}|^$*?\\/go-ios", "/opt/x+[y]{2}|^$*?\\/go-ios tunnel start", true},
      {"/opt/m/go-ios", "/usr/bin/vi /opt/m/go-ios tunnel", false},
      {"/opt/m/go-ios", "/opt/m/go-ios version", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ereMatches(staleEnginePattern(c.path), c.commandLine), c.ended) << c.path << " | " << c.commandLine;
  }
  EXPECT_EQ(staleEnginePattern("/opt/m/go-ios"), "^/opt/m/go-ios tunnel");
}

TEST(GoIosEngineTest, EngineArgumentsNameTheTunnelInformationPort) {
  // The port is written out here, so a change of kTunnelInfoPort has to be made in this test too.
  EXPECT_EQ(engineArguments(), (std::vector<std::string>{"tunnel", "start", "--tunnel-info-port=28100"}));
}

// Time stands still except in sleepFor, which records the pause and moves now_ by it. A loop that
// waits on this clock without sleeping would never end.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleepFor(std::chrono::duration<double> interval) override {
    sleeps.push_back(interval.count());
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  }
  std::vector<double> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

TEST(GoIosEngineTest, PollPortTriesEveryQuarterSecondUntilTheDeadline) {
  FakeClock clock;
  int attempts = 0;
  std::vector<double> limits;
  EXPECT_FALSE(pollPort(28100, std::chrono::duration<double>(10.0), clock, [&](int64_t, std::chrono::duration<double> limit) {
    limits.push_back(limit.count());
    return ++attempts, false;
  }));
  // Attempts fall at 0, 0.25 and so on up to 9.75 s, which makes 10 / 0.25 = 40. The pause after
  // the last one brings the clock to 10.0, where the loop stops.
  EXPECT_EQ(attempts, 40);
  EXPECT_EQ(clock.sleeps, std::vector<double>(40, 0.25));
  // Each attempt may take only the time left until the deadline.
  ASSERT_EQ(limits.size(), 40u);
  EXPECT_DOUBLE_EQ(limits.front(), 10.0);
  // The last attempt starts at 9.75 s, leaving 10.0 - 9.75 = 0.25.
  EXPECT_DOUBLE_EQ(limits.back(), 0.25);
}

TEST(GoIosEngineTest, PollPortEndsWithinOneIntervalOfTheDeadlineWhenAttemptsHang) {
  // Attempts that never connect and use up all the time they are given, as
  // against a listener whose accept queue is full.
  FakeClock clock;
  const auto start = clock.now();
  int attempts = 0;
  EXPECT_FALSE(pollPort(28100, std::chrono::duration<double>(10.0), clock, [&](int64_t, std::chrono::duration<double> limit) {
    ++attempts;
    // Stands for a hanging attempt: the first is given 10.0 s and uses it all, so the clock is at
    // the deadline when it returns and the poll stops without a pause.
    clock.sleepFor(limit);
    return false;
  }));
  EXPECT_EQ(attempts, 1);
  EXPECT_LE(std::chrono::duration<double>(clock.now() - start).count(), 10.0);
}

TEST(GoIosEngineTest, PollPortStopsAtTheFirstAnswer) {
  FakeClock clock;
  std::vector<int64_t> ports;
  // Records the port and succeeds on the third call, so only the two failures before it are
  // followed by a pause.
  auto third = [&](int64_t port, std::chrono::duration<double>) { return ports.push_back(port), ports.size() == 3; };
  EXPECT_TRUE(pollPort(28100, std::chrono::duration<double>(10.0), clock, third));
  EXPECT_EQ(ports, (std::vector<int64_t>{28100, 28100, 28100}));
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

TEST(GoIosEngineTest, PollPortWithoutTimeMakesNoAttempt) {
  for (double timeout : {0.0, -1.0}) {
    FakeClock clock;
    int attempts = 0;
    // The attempt would succeed if it were made, so a false result already shows that the deadline
    // was checked first.
    EXPECT_FALSE(pollPort(28100, std::chrono::duration<double>(timeout), clock,
                          [&](int64_t, std::chrono::duration<double>) { return ++attempts, true; }));
    EXPECT_EQ(attempts, 0) << timeout;
  }
}

// A listening socket on a free loopback port, and its address.
UniqueFd loopbackListener(int backlog, sockaddr_in& address) {
  auto listener = makeSocket(AF_INET, SOCK_STREAM);
  if (!listener) return UniqueFd();
  // Port 0 lets the kernel choose a free port at bind; getsockname then writes the chosen one back
  // into `address`.
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.value().get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.value().get(), backlog) != 0 ||
      ::getsockname(listener.value().get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  return std::move(listener.value());
}

TEST(GoIosEngineTest, ConnectAttemptSucceedsOnlyWhereSomeoneListens) {
  sockaddr_in address;
  UniqueFd listener = loopbackListener(4, address);
  ASSERT_TRUE(listener);
  int64_t port = ntohs(address.sin_port);
  EXPECT_TRUE(tryConnectLoopback(port, std::chrono::duration<double>(5.0)));
  // With the listener closed, the same port refuses the connection, which tells a finished connect
  // from a successful one.
  listener.reset();
  EXPECT_FALSE(tryConnectLoopback(port, std::chrono::duration<double>(5.0)));
}

TEST(GoIosEngineTest, ConnectAttemptToAFullAcceptQueueGivesUpAtItsLimit) {
  sockaddr_in address;
  // On Linux a backlog of 0 still leaves room for one waiting connection, so the four made below
  // overfill the queue.
  UniqueFd listener = loopbackListener(0, address);
  ASSERT_TRUE(listener);
  // Connections nobody accepts, until the queue is full and the kernel drops
  // further handshakes.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 4; ++i) {
    auto client = makeSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    ASSERT_TRUE(client);
    ::connect(client.value().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Kept open until the test ends, so that the queue stays full during the timed attempt.
    queued.push_back(std::move(client.value()));
  }
  const auto start = std::chrono::steady_clock::now();
  // The handshake gets no answer, so the attempt ends when its 0.3 s have run out and not through
  // a refusal.
  EXPECT_FALSE(tryConnectLoopback(ntohs(address.sin_port), std::chrono::duration<double>(0.3)));
  // A blocking connect would wait a second or more for the kernel's retry.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mosslark::tunneld
