// MossLarkTunneld run as launchd's stand-in would run it, with signed and
// unsigned clients: admission and the connection count, the exit at the last
// departure, and the protocol's framing.
#include <gtest/gtest.h>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/process_state.h"
#include "tests/tunneld/tunneld_fixture.h"

namespace mosslark::testing {
namespace {

// The text is searched for within daemonLog() after the daemon has exited, so other log lines
// around it do not matter. The three escaped bytes are the UTF-8 form of an em dash; the space
// after \x94 ends the escape, where a hex digit would be taken into it.
const std::string kLastClientGone = "last client gone \xE2\x80\x94 tunnel down, exiting";

TEST_F(TunneldTest, SignedClientIsServedAndItsDepartureEndsTheDaemon) {
  startDaemon();
  Outcome ping = tunnelctl({"ping"});
  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, "MossLarkTunneld 0.1 (CW-548)\n");
  EXPECT_EQ(daemonExit(), 0);
  EXPECT_NE(daemonLog().find(kLastClientGone), std::string::npos);
  // Its own socket file goes with it, so later clients are not left talking
  // to a dead socket.
  EXPECT_FALSE(readFile(socketPath()).has_value());
}

TEST_F(TunneldTest, DaemonWithoutClientsStaysAndWritesNothingToItsOutput) {
  // The wait also ends when the daemon has stopped, so an early exit does not use up the time
  // limit; the check after it tells the two outcomes apart.
  startDaemon();
  // Settled: nothing more happens until a client comes.
  EXPECT_TRUE(eventually([&] { return isWaitingForInput(daemon_->pid()) || !daemonRunning(); }));
  EXPECT_TRUE(daemonRunning());
  EXPECT_EQ(daemon_->drainError(), "");
  // A limit of zero looks only at what is already there, which is enough because the daemon has
  // settled.
  EXPECT_FALSE(daemon_->readOutputLine(milliseconds(0)).has_value());
}

TEST_F(TunneldTest, ClientsFailingTheRequirementGetNoReplyWhileGoodOnesStay) {
  startDaemon();
  // This connection keeps the client count above zero, so the daemon outlives every refused client
  // in the loop.
  ClientProcess held = rawClient();
  const TunnelClients& clients = tunnelClients();
  // Each program fails the signature requirement in a different way; the name only labels a failed
  // check.
  struct Case {
    const char* name;
    std::string program;
  } cases[] = {
      {"unsigned", clients.unsignedCopy},
      {"ad hoc", clients.adHoc},
      {"other team", clients.otherTeam},
      {"other identifier", clients.otherIdentifier},
      {"untrusted authority", clients.untrusted},
  };
  for (const Case& c : cases) {
    Outcome refused = tunnelctl({"ping"}, c.program);
    EXPECT_EQ(refused.exitStatus, 3) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    // The count went up and back down: the daemon stays for the held client.
    EXPECT_EQ(call(held, "ping"), "\"MossLarkTunneld 0.1 (CW-548)\"") << c.name;
    EXPECT_TRUE(daemonRunning()) << c.name;
  }
  // Closing the input is the orderly way out, hence status 0 from the client. With the last
  // connection gone, the daemon may exit too.
  held.closeInput();
  EXPECT_EQ(held.wait(), 0);
  EXPECT_EQ(daemonExit(), 0);
}

TEST_F(TunneldTest, RefusedOnlyClientEndsTheDaemon) {
  startDaemon();
  ClientProcess refused = rawClient(tunnelClients().unsignedCopy, false);
  // The result of send is left unchecked: the daemon may disconnect this client before or after
  // the line is written, and both are correct.
  refused.send("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\n");
  EXPECT_TRUE(refused.atEnd());  // disconnected before any reply
  EXPECT_EQ(daemonExit(), 0);
  EXPECT_NE(daemonLog().find(kLastClientGone), std::string::npos);
}

TEST_F(TunneldTest, TwoClientsTheDaemonAndEngineStayUntilBothHaveGone) {
  startDaemon();
  ClientProcess first = rawClient();
  ClientProcess second = rawClient();
  // The tunnel is opened by the client that stays, so the other's departure must affect neither
  // the tunnel nor the engine.
  EXPECT_EQ(call(second, "openTunnel", "{\"udid\":\"ABCDEF12\"}"), "{\"port\":28100,\"error\":null}");
  // An assertion rather than an expectation, because the next line indexes the first element. The
  // process ID is kept so that later checks concern this same engine.
  ASSERT_EQ(engineStarts().size(), 1u);
  pid_t engine = engineStarts()[0].pid;

  first.kill();  // an abrupt departure
  EXPECT_EQ(call(second, "listTunnels"), "[\"ABCDEF12\"]");
  EXPECT_FALSE(processEnded(engine));

  second.closeInput();
  // The engine ends some time after the input closes, so its end is polled for instead of checked
  // once.
  EXPECT_TRUE(eventually([&] { return processEnded(engine); }));
  EXPECT_EQ(daemonExit(), 0);
  EXPECT_NE(daemonLog().find(kLastClientGone), std::string::npos);
}

TEST_F(TunneldTest, ClientsLeavingTogetherEndTheDaemonOnce) {
  startDaemon();
  ClientProcess a = rawClient();
  ClientProcess b = rawClient();
  ClientProcess c = rawClient();
  a.kill();
  b.kill();
  c.kill();
  EXPECT_EQ(daemonExit(), 0);
  std::string log = daemonLog();
  // The first and last occurrence share a position unless the line was logged twice: found at 40
  // and again at 95, for instance, the comparison fails.
  EXPECT_EQ(log.find(kLastClientGone), log.rfind(kLastClientGone));
}

TEST_F(TunneldTest, MalformedRequestsGetTheirErrorAndTheConnectionStays) {
  startDaemon();
  ClientProcess client = rawClient();
  // The lines lack their newline, which is added on sending. A reply repeats the request's id (7
  // and 8) where one could be read and carries null otherwise. In the last case \xC3 opens a
  // two-byte UTF-8 sequence that the quote cuts short, so the text is invalid although its JSON
  // structure is sound.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"hello", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}"},
      {"[1,2]", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":null}"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"reboot\",\"id\":7}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":7}"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"params\":[\"ABCDEF12\"],\"id\":8}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid params\"},\"id\":8}"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":\"\xC3\"}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}"},
  };
  // All cases share one connection, so each reply also shows that the error before it neither
  // closed the connection nor left an extra line behind.
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.line + "\n"));
    EXPECT_EQ(client.readLine(), c.reply) << c.line;
  }
  EXPECT_EQ(call(client, "ping", "", 9), "\"MossLarkTunneld 0.1 (CW-548)\"");
  EXPECT_TRUE(daemonRunning());

  // A notification is carried out and never answered.
  ASSERT_TRUE(client.send("{\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"params\":{\"udid\":\"ABCDEF12\"}}\n"
                          "{\"jsonrpc\":\"2.0\",\"method\":\"nothing\"}\n"
                          "{\"jsonrpc\":\"2.0\",\"method\":\"listTunnels\",\"id\":10}\n"));
  // The first line to arrive has id 10, so neither notification was answered, not even the one
  // with an unknown method. The listed tunnel shows that the first was carried out.
  EXPECT_EQ(client.readLine(), "{\"jsonrpc\":\"2.0\",\"result\":[\"ABCDEF12\"],\"id\":10}");
}

TEST_F(TunneldTest, PipelinedCallsAreEachAnsweredOnce) {
  startDaemon();
  ClientProcess client = rawClient();
  // Far more calls than the daemon takes on at once from one connection: it
  // stops reading and resumes as the queue answers them.
  const int kCalls = 600;
  std::string batch;
  // Every third id is a ping, which makes 200 pings among 400 listTunnels calls.
  for (int id = 1; id <= kCalls; ++id) {
    batch += "{\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(id % 3 == 0 ? "ping" : "listTunnels") +
             "\",\"id\":" + std::to_string(id) + "}\n";
  }
  ASSERT_TRUE(client.send(batch));
  // One slot more than there are calls, so that an id is its own index; slot 0 stays unused.
  std::vector<int> answered(kCalls + 1, 0);
  int lastList = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::optional<std::string> line = client.readLine();
    ASSERT_TRUE(line.has_value()) << "after " << i << " replies";
    // The id is the last member of a reply: after the last colon of a line ending in "id":42} the
    // rest is 42}, and stoi stops at the brace and gives 42.
    int id = std::stoi(line->substr(line->rfind(":") + 1));
    // Both bounds must hold before the id is used as an index, so a failure here ends the test.
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kCalls);
    ++answered[id];
    // Pings are left out of the order check, since they may be answered ahead of queued calls.
    if (id % 3 != 0) {
      EXPECT_GT(id, lastList);  // queued calls are answered in the order they came
      lastList = id;
    }
  }
  for (int id = 1; id <= kCalls; ++id) EXPECT_EQ(answered[id], 1) << id;
  EXPECT_EQ(call(client, "ping", "", 9999), "\"MossLarkTunneld 0.1 (CW-548)\"");
}

TEST_F(TunneldTest, OverlongLineEndsTheConnection) {
  startDaemon();
  ClientProcess client = rawClient();
  // The line has neither a closing quote nor a newline, so the daemon must give up on its length
  // alone; no complete request ever arrives.
  ASSERT_TRUE(client.send("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":\"" + std::string(70000, 'x')));
  EXPECT_TRUE(client.atEnd());
  EXPECT_EQ(daemonExit(), 0);
}

TEST_F(TunneldTest, HalfClosedClientStillGetsEveryReply) {
  startDaemon();
  ClientProcess client = rawClient();
  ASSERT_TRUE(client.send("{\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"params\":{\"udid\":\"ABCDEF12\"},\"id\":2}\n"
                          "{\"jsonrpc\":\"2.0\",\"method\":\"listTunnels\",\"id\":3}\n"));
  client.closeInput();  // the client sends nothing more and waits
  // The replies come in request order, and the list already contains the tunnel that the call
  // before it opened. The stream ends only after both.
  EXPECT_EQ(client.readLine(), "{\"jsonrpc\":\"2.0\",\"result\":{\"port\":28100,\"error\":null},\"id\":2}");
  EXPECT_EQ(client.readLine(), "{\"jsonrpc\":\"2.0\",\"result\":[\"ABCDEF12\"],\"id\":3}");
  EXPECT_TRUE(client.atEnd());
  EXPECT_EQ(daemonExit(), 0);
}

TEST_F(TunneldTest, SocketIsOpenToEveryLocalUser) {
  startDaemon();
  struct stat info {};
  ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits and leaves the permissions. On Linux, connecting to a Unix
  // socket needs write permission on its file, so 0666 lets every user connect; being served still
  // depends on the signature.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(TunneldTest, LeftoverSocketIsReplacedButALiveDaemonKeepsItsOwn) {
  {
    // A socket file whose daemon is gone.
    auto leftover = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it, so the path
    // stays occupied with nobody listening.
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(leftover);
  }
  startDaemon();
  EXPECT_EQ(tunnelctl({"ping"}).exitStatus, 0);
  // The ping was the only client, so this daemon ends and frees the path for the second half of
  // the test.
  EXPECT_EQ(daemonExit(), 0);

  startDaemon();
  // The held client keeps the first daemon alive while a second one, started with the same
  // arguments, tries to take the same path.
  ClientProcess held = rawClient();
  Outcome second = runToEnd(daemonArgv(), daemonEnvironment());
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.err.find("cannot listen on /run/io.caskwheel.MossLark.tunneld.sock"), std::string::npos)
      << second.err;
  EXPECT_EQ(call(held, "ping"), "\"MossLarkTunneld 0.1 (CW-548)\"");
}

TEST_F(TunneldTest, ActivatedBySystemdItServesThePassedSocket) {
  // systemd-socket-activate listens, then starts the daemon with the socket on
  // the first connection, as the socket unit does.
  const std::string activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate.c_str(), X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  const std::string socket = temp_ / "activated.sock";
  Isolation isolation;
  isolation.environment = {"MOSSLARK_LOG_STDERR=1"};
  isolation.overlays = {{temp_ / "etc", "/etc"}};
  RunningProgram activator =
      RunningProgram::start({activate, "--listen=" + socket, installDir_ + "/MossLarkTunneld"}, isolation);
  // The file is only looked at, not connected to: a connection would itself start the daemon and
  // count as a client.
  ASSERT_TRUE(eventually([&] { return ::access(socket.c_str(), F_OK) == 0; }));
  Outcome ping = runToEnd({tunnelClients().good, "--socket", socket, "ping"});
  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, "MossLarkTunneld 0.1 (CW-548)\n");
  // systemd-socket-activate executes the daemon in its own process, so the status collected here
  // is the daemon's, after its only client has left.
  std::optional<int> status = activator.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The socket belongs to systemd: the daemon leaves it in place.
  EXPECT_EQ(::access(socket.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace mosslark::testing
