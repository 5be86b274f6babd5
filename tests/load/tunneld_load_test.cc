// The tunnel daemon under load and faults: clients coming and going while an
// open holds the queue, and many clients sending garbage or huge lines. Each
// scenario ends by checking, from /proc, that the daemon's threads and
// descriptors are back where they were and that it still answers.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/load/relay_process_census.h"
#include "tests/tunneld/tunneld_fixture.h"

namespace mosslark::testing {
namespace {

const std::string kPong = "\"MossLarkTunneld 0.1 (CW-548)\"";

class TunneldLoadTest : public TunneldTest {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  ProcessCensus settledCensus() {
    ProcessCensus now = census(daemon_->pid());
    // Connection threads end a moment after their client.
    eventually([&] {
      ProcessCensus next = census(daemon_->pid());
      bool stable = next.threads == now.threads && next.descriptors == now.descriptors;
      now = next;
      return stable;
    }, milliseconds(3000));
    return now;
  }
};

TEST_F(TunneldLoadTest, ClientsComeAndGoWhileAnOpenWaitsForTheEngine) {
  setEngineMode("silent");  // never ready: the open holds the queue for ten seconds
  startDaemon();
  ClientProcess holder = rawClient();
  ClientProcess opener = rawClient();
  ProcessCensus before = settledCensus();
  ASSERT_TRUE(opener.send(R"({"jsonrpc":"2.0","id":7,"method":"openTunnel","params":{"udid":"AAAAAAAA"}})" "\n"));

  int admitted = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<ClientProcess> visitors;
    for (int i = 0; i < 10; ++i) visitors.push_back(rawClient());  // each answered a ping: admitted
    admitted += static_cast<int>(visitors.size());
    for (size_t i = 0; i < visitors.size(); ++i) {
      if (i % 2) visitors[i].kill(); else visitors[i].closeInput();  // abrupt and orderly departures
    }
    for (ClientProcess& visitor : visitors) visitor.wait();
    EXPECT_EQ(call(holder, "ping"), kPong) << round;
  }
  auto reply = opener.readLine(milliseconds(20000));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("tunnel did not become ready in time"), std::string::npos) << *reply;
  EXPECT_TRUE(daemonRunning());
  EXPECT_EQ(admitted, 30);
  EXPECT_EQ(call(holder, "listTunnels"), "[]");
  ProcessCensus after = settledCensus();
  EXPECT_EQ(after.threads, before.threads) << "before " << before << ", after " << after;
  EXPECT_EQ(after.descriptors, before.descriptors) << "before " << before << ", after " << after;
}

TEST_F(TunneldLoadTest, GarbageAndHugeLinesFromManyClientsLeaveTheOthersServed) {
  startDaemon();
  ClientProcess holder = rawClient();
  ProcessCensus before = settledCensus();
  std::vector<ClientProcess> garbage, huge;
  for (int i = 0; i < 10; ++i) {
    garbage.push_back(rawClient());
    huge.push_back(rawClient());
  }
  for (ClientProcess& client : garbage) {
    ASSERT_TRUE(client.send(std::string("\x01\xff{{{ not json \x7f") + "\n[1,2]\n{\"jsonrpc\":\"2.0\"}\n"));
  }
  // The client may be gone before it has read all of it: the daemon ends the
  // connection as soon as the line is too long.
  for (ClientProcess& client : huge) client.send(std::string(200000, '{'));
  for (ClientProcess& client : garbage) {
    for (int reply = 0; reply < 3; ++reply) {
      auto line = client.readLine();
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("\"error\""), std::string::npos) << *line;
    }
    EXPECT_EQ(call(client, "ping"), kPong);  // the connection stays after bad requests
  }
  for (ClientProcess& client : huge) EXPECT_TRUE(client.atEnd());  // an over-long line ends its connection
  EXPECT_EQ(call(holder, "ping"), kPong);
  garbage.clear();
  huge.clear();
  EXPECT_TRUE(daemonRunning());
  ProcessCensus after = settledCensus();
  EXPECT_EQ(after.threads, before.threads) << "before " << before << ", after " << after;
  EXPECT_EQ(after.descriptors, before.descriptors) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace mosslark::testing
