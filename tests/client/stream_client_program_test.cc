// `mosslark-client stream` against the real relay with a fake log tool at its
// fixed path: both output forms, the filters, the level, every address form,
// reconnection after the relay restarts, and the relay's stream error.
#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"
#include "tests/relay/relay_fixture.h"

namespace mosslark::testing {
namespace {

const std::string kToken = "stream-token";

const std::string kBackup =
    R"({"timestamp":"2026-12-16 10:00:00.000001+0000","messageType":"Error","eventType":"logEvent",)"
    R"("eventMessage":"disk full","processID":42,"processImagePath":"/usr/sbin/backupd",)"
    R"("subsystem":"org.example.backup","category":"io"})";
const std::string kLogin =
    R"({"timestamp":"2026-12-16 10:00:01.000001+0000","messageType":"Info","eventType":"logEvent",)"
    R"("eventMessage":"login failed for root","processID":43,"processImagePath":"/usr/sbin/sshd",)"
    R"("subsystem":"org.example.login","category":"auth"})";
const std::string kPlain = "a line that is not JSON";
const std::string kEscape =
    R"({"timestamp":"2026-12-16 10:00:02.000001+0000","messageType":"Debug","eventType":"logEvent",)"
    R"("eventMessage":"two\nlines \u001b[2J","processID":44,"processImagePath":"",)"
    R"("subsystem":"","category":""})";

const std::string kBackupShown = "10:00:00.000 Error   backupd         [org.example.backup:io] disk full";
const std::string kLoginShown = "10:00:01.000 Info    sshd            [org.example.login:auth] login failed for root";
const std::string kEscapeShown = "10:00:02.000 Debug   44              two\\nlines \\x1b[2J";

class StreamClientTest : public RelayFixture {
 protected:
  // A log tool that records its arguments, prints the four lines and ends,
  // so the relay ends each stream after them.
  void startRelayWithEntries() {
    writeFile(dir_ / "lines", kBackup + "\n" + kLogin + "\n" + kPlain + "\n" + kEscape + "\n");
    writeFile(dir_ / "token", kToken + "\n", 0600);
    startWithLogTool("printf '%s\\n' \"$@\" > \"$TEST_DIR/args\"\ncat \"$TEST_DIR/lines\"\n",
                     {"serve", "--token", kToken, "--port", "0"});
  }
  std::string at(const std::string& host) const { return host + ":" + std::to_string(port()); }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(StreamClientTest, PrintsReadableOrRawLinesFilteredOnTheClient) {
  startRelayWithEntries();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> shown;
  } cases[] = {
      {{}, {kBackupShown, kLoginShown, kPlain, kEscapeShown}},
      {{"--subsystem", "org.example.login"}, {kLoginShown}},
      {{"--process", "backupd", "--process=44"}, {kBackupShown, kEscapeShown}},
      {{"--grep", "failed"}, {kLoginShown}},
      {{"--grep", "not JSON"}, {kPlain}},
      {{"--subsystem", "org.example.backup", "--grep", "full"}, {kBackupShown}},
      {{"--subsystem", "org.example.backup", "--grep", "login"}, {}},
      {{"--json"}, {kBackup, kLogin, kPlain, kEscape}},
      {{"--json", "--process", "sshd"}, {kLogin}},
      {{"--json", "--grep", "lines"}, {kEscape}},
  };
  const std::string hosts[] = {"127.0.0.1", "[::1]", "localhost"};
  size_t n = 0;
  for (const Case& c : cases) {
    const std::string where = at(hosts[n++ % 3]);
    std::vector<std::string> arguments = {"stream", where, "--no-reconnect", "--token-file", dir_ / "token"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    Outcome outcome = runClient(arguments);
    EXPECT_EQ(outcome.out, joined(c.shown)) << where << " " << ::testing::PrintToString(c.options);
    EXPECT_EQ(outcome.exitStatus, 3) << outcome.err;
    EXPECT_NE(outcome.err.find("streaming from " + where + " (relay 1.2.0, level default)"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(where + " closed the stream"), std::string::npos) << outcome.err;
  }
}

TEST_F(StreamClientTest, AsksForTheLevelAndTakesTheTokenFromTheEnvironment) {
  startRelayWithEntries();
  for (const std::string level : {"debug", "info", "default"}) {
    Outcome outcome =
        runClient({"stream", at("127.0.0.1"), "--no-reconnect", "--level", level, "--json", "--grep", "disk"},
                  {"MOSSLARK_TOKEN=" + kToken});
    EXPECT_EQ(outcome.out, kBackup + "\n") << outcome.err;
    EXPECT_EQ(readFile(dir_ / "args"), "stream\n--style\nndjson\n--level\n" + level + "\n");
  }
}

TEST_F(StreamClientTest, ColoursTheLevelOnlyOnATerminal) {
  startRelayWithEntries();
  const std::string command = builtProgram("mosslark-client") + " stream " + at("127.0.0.1") +
                              " --no-reconnect --grep full --token-file " + (dir_ / "token");
  Outcome onTerminal = runToEnd({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"},
                                environmentOnly({"NO_COLOR=", "TERM=xterm", "TZ=UTC0"}));
  EXPECT_NE(onTerminal.out.find("\x1b[1;31m10:00:00.000 Error   backupd"), std::string::npos) << onTerminal.out;
  for (const char* plain : {"NO_COLOR=1", "TERM=dumb"}) {
    Outcome noColour = runToEnd({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"},
                                environmentOnly({"TERM=xterm", "NO_COLOR=", plain, "TZ=UTC0"}));
    EXPECT_EQ(noColour.out.find('\x1b'), std::string::npos) << plain << noColour.out;
    EXPECT_NE(noColour.out.find("10:00:00.000 Error   backupd"), std::string::npos) << noColour.out;
  }
}

TEST_F(StreamClientTest, ReconnectsWhenTheRelayComesBackOnTheSamePort) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  writeFile(tools_ / "log", "#!/bin/sh\ncat '" + (dir_ / "lines") + "'\nexec sleep 60\n", 0755);
  Isolation isolation;
  isolation.toolsDir = tools_.path();
  auto entry = [](const std::string& message) {
    return R"({"timestamp":"t","messageType":"Default","processID":1,"processImagePath":"/bin/relayed",)"
           R"("subsystem":"s","category":"c","eventMessage":")" + message + "\"}\n";
  };
  writeFile(dir_ / "lines", entry("from the first relay"));
  auto first = std::make_unique<StartedRelay>(startRelay({"serve", "--no-auth", "--port", std::to_string(port)}, isolation));
  ASSERT_EQ(first->port, port) << first->listeningLine;

  RunningProgram client = startClient({"stream", "localhost:" + std::to_string(port), "--no-token"});
  EXPECT_EQ(client.readOutputLine(), "t Default relayed         [s:c] from the first relay");
  first->program.kill();
  first->program.wait();
  first.reset();
  EXPECT_TRUE(client.waitForError("reconnecting in 0.5 s"));
  EXPECT_TRUE(client.waitForError("Connection refused; reconnecting in"));

  writeFile(dir_ / "lines", entry("from the second relay"));
  StartedRelay second = startRelay({"serve", "--no-auth", "--port", std::to_string(port)}, isolation);
  ASSERT_EQ(second.port, port) << second.listeningLine;
  EXPECT_EQ(client.readOutputLine(milliseconds(40000)), "t Default relayed         [s:c] from the second relay");
  std::string messages = client.drainError();
  const std::string streaming = "streaming from localhost:" + std::to_string(port);
  size_t firstStart = messages.find(streaming);
  ASSERT_NE(firstStart, std::string::npos) << messages;
  EXPECT_NE(messages.find(streaming, firstStart + 1), std::string::npos) << messages;
  EXPECT_FALSE(client.wait(milliseconds(0))) << "the client keeps streaming";
}

TEST_F(StreamClientTest, ALineLongerThanOneMebibyteIsSkippedAndTheStreamGoesOn) {
  writeFile(dir_ / "lines", kBackup + "\n");
  startWithLogTool("head -c 1500000 /dev/zero | tr '\\000' x\necho\ncat \"$TEST_DIR/lines\"\n",
                   {"serve", "--no-auth", "--port", "0"});
  for (const char* form : {"--json", "--level=default"}) {
    Outcome outcome = runClient({"stream", at("127.0.0.1"), "--no-reconnect", "--no-token", form});
    EXPECT_EQ(outcome.out, std::string(form) == "--json" ? kBackup + "\n" : kBackupShown + "\n") << form;
    EXPECT_NE(outcome.err.find("skipped a log line longer than 1 MiB"), std::string::npos) << outcome.err;
  }
}

TEST_F(StreamClientTest, ALogToolThatCannotStartIsReportedOnceWithoutRetrying) {
  startWithLogTool("exit 0\n", {"serve", "--no-auth", "--port", "0"}, /*mode=*/0644);
  Outcome outcome = runClient({"stream", at("127.0.0.1"), "--no-token"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("mosslark-client: the relay answered: log stream failed to launch\n"
                             "hint: the relay's machine could not start its log tool (/usr/bin/log)\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("reconnecting"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace mosslark::testing
