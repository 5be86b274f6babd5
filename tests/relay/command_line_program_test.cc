// The relay's command line, run as a user runs it.
#include <gtest/gtest.h>

#include "relay/main/command_line.h"
#include "tests/support/test_support.h"

namespace mosslark::testing {
namespace {

Outcome relay(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), builtProgram("mosslark-relay"));
  return runToEnd(arguments);
}

TEST(CommandLineProgramTest, SubCommandDispatchAndExitStatuses) {
  const std::string usage = relay::usageText() + "\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 0, usage, ""},
      {{"help"}, 1, usage, ""},
      {{"Serve"}, 1, usage, ""},
      {{"--no-auth", "serve"}, 1, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"-h", "serve", "--no-auth"}, 0, usage, ""},
      {{"--HELP"}, 1, usage, ""},
      {{"-help"}, 1, usage, ""},
      {{"serve", "--help"}, 1, "",
       "--token <secret> is required (or pass an explicit --no-auth on a trusted network)\n\n" + usage},
      {{"--version"}, 0, "mosslark-relay 1.2.0\n", ""},
      {{"version", "--version-override", "9.9"}, 0, "mosslark-relay 1.2.0\n", ""},
      {{"--version", "--version-override", "x"}, 0, "mosslark-relay 1.2.0\n", ""},
      {{"serve", "--token", ""}, 1, "", "--token must not be empty\n"},
      {{"serve"}, 1, "",
       "--token <secret> is required (or pass an explicit --no-auth on a trusted network)\n\n" + usage},
      {{"serve", "--token"}, 1, "",
       "--token <secret> is required (or pass an explicit --no-auth on a trusted network)\n\n" + usage},
      {{"serve", "--no-auth", "--port", "65536"}, 1, "", "invalid --port 65536\n"},
      {{"serve", "--no-auth", "--port", " 80"}, 1, "", "invalid --port  80\n"},
      {{"serve", "--no-auth", "--port", ""}, 1, "", "invalid --port \n"},
      {{"serve", "--no-auth", "--version-override", ""}, 1, "", "invalid --version-override \n"},
      {{"serve", "--no-auth", "--version-override", "1.x"}, 1, "", "invalid --version-override 1.x\n"},
      {{"serve", "--no-auth", "--port", "x", "--version-override", "y"}, 1, "", "invalid --port x\n"},
      {{"install", "--port", "-5", "--no-auth"}, 1, "", "invalid --port -5\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    Outcome outcome = relay(c.arguments);
    EXPECT_EQ(outcome.exitStatus, c.status) << shown;
    EXPECT_EQ(outcome.out, c.out) << shown;
    EXPECT_EQ(outcome.err, c.err) << shown;
  }
}

}  // namespace
}  // namespace mosslark::testing
