// The relay's token from the file named by MOSSLARK_TOKEN_FILE, as a system
// service gives it: used when neither --token nor --no-auth is given, never on
// the command line, and a file that cannot serve is a clear start-up error.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace mosslark::testing {
namespace {

class TokenFileProgramTest : public ::testing::Test {
 protected:
  Isolation withTokenFile(const std::string& path) {
    Isolation isolation;
    isolation.environment = {"MOSSLARK_TOKEN_FILE=" + path};
    return isolation;
  }
  // The reply to a handshake with `token` and a command the relay does not
  // know: it checks the token first, so "unknown command" means the token was
  // taken, and the answer comes at once (no catalog to draw).
  static std::optional<std::string> answerTo(uint16_t port, const std::string& token) {
    UniqueFd client = connectLoopback(port);
    if (!client.valid() || !sendText(client.get(), "{\"v\":1,\"token\":\"" + token + "\",\"cmd\":\"none\"}\n")) {
      return std::nullopt;
    }
    return readLine(client.get(), milliseconds(30000));
  }
  static constexpr const char* kTaken = "{\"ok\":false,\"error\":\"unknown command\"}";
  TempDir dir_;
};

TEST_F(TokenFileProgramTest, ServeTakesTheTokenFromTheFileAndKeepsItOffTheCommandLine) {
  writeFile(dir_ / "token", "from-the-file\n", 0600);
  StartedRelay relay = startRelay({"serve", "--port", "0"}, withTokenFile(dir_ / "token"));
  ASSERT_NE(relay.port, 0) << relay.listeningLine << relay.program.drainError();
  EXPECT_EQ(relay.listeningLine, "mosslark-relay: listening on port " + std::to_string(relay.port));
  EXPECT_EQ(answerTo(relay.port, "from-the-file"), kTaken);
  EXPECT_EQ(answerTo(relay.port, "from-the-file\\n"), "{\"ok\":false,\"error\":\"invalid token\"}");
  std::optional<std::string> commandLine = readFile("/proc/" + std::to_string(relay.program.pid()) + "/cmdline");
  ASSERT_TRUE(commandLine);
  EXPECT_EQ(commandLine->find("from-the-file"), std::string::npos);
}

TEST_F(TokenFileProgramTest, TokenAndNoAuthOptionsWinOverTheFile) {
  writeFile(dir_ / "token", "from-the-file\n", 0600);
  struct Case {
    std::vector<std::string> arguments;
    std::string accepted;  // a token the relay takes
    std::string refused;   // one it refuses; empty: --no-auth takes any
  } cases[] = {
      {{"serve", "--token", "given", "--port", "0"}, "given", "from-the-file"},
      {{"serve", "--no-auth", "--port", "0"}, "anything", ""},
  };
  for (const Case& c : cases) {
    StartedRelay relay = startRelay(c.arguments, withTokenFile(dir_ / "token"));
    ASSERT_NE(relay.port, 0) << relay.listeningLine << relay.program.drainError();
    EXPECT_EQ(answerTo(relay.port, c.accepted), kTaken) << c.accepted;
    if (!c.refused.empty()) {
      EXPECT_EQ(answerTo(relay.port, c.refused), "{\"ok\":false,\"error\":\"invalid token\"}") << c.refused;
    }
  }
}

TEST_F(TokenFileProgramTest, AFileThatCannotServeStopsTheRelayWithItsName) {
  writeFile(dir_ / "empty", "");
  writeFile(dir_ / "two-lines", "one\ntwo\n");
  struct Case {
    std::string path;
    std::string problem;
  } cases[] = {
      {dir_ / "empty", "is empty"},
      {dir_ / "two-lines", "holds more than one line"},
      {dir_ / "missing", "cannot be read: No such file or directory"},
      {dir_.path(), "is not a regular file"},
  };
  for (const Case& c : cases) {
    Outcome outcome = runToEnd({builtProgram("mosslark-relay"), "serve", "--port", "0"}, withTokenFile(c.path));
    EXPECT_EQ(outcome.exitStatus, 1) << c.path;
    EXPECT_EQ(outcome.out, "") << c.path;
    EXPECT_EQ(outcome.err, "the token file " + c.path + " (MOSSLARK_TOKEN_FILE) " + c.problem + "\n") << c.path;
  }
  // Not readable by the user the relay runs as.
  writeFile(dir_ / "private", "secret\n", 0600);
  Outcome outcome = runToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                              builtProgram("mosslark-relay"), "serve", "--port", "0"},
                             withTokenFile(dir_ / "private"));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.err, "the token file " + (dir_ / "private") + " (MOSSLARK_TOKEN_FILE) cannot be read: Permission denied\n");
}

}  // namespace
}  // namespace mosslark::testing
