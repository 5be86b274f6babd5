#include "relay/agent/agent_location.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace mosslark::relay {
namespace {

// Sets HOME (or unsets it for none) for one test and restores it afterwards.
class HomeVariable {
 public:
  explicit HomeVariable(const char* value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) ::setenv("HOME", value, 1); else ::unsetenv("HOME");
  }
  ~HomeVariable() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1); else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

std::string passwordHome() {
  struct passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_dir : "";
}

TEST(AgentLocationTest, PlistPathFollowsHomeThenPasswordDatabase) {
  struct Case {
    const char* home;
    std::string expected;
  } cases[] = {
      {"/Users/a", "/Users/a/Library/LaunchAgents/io.caskwheel.mosslark.relay.plist"},
      {"/home/b//", "/home/b/Library/LaunchAgents/io.caskwheel.mosslark.relay.plist"},
      {"/", "/Library/LaunchAgents/io.caskwheel.mosslark.relay.plist"},
      {"", passwordHome() + "/Library/LaunchAgents/io.caskwheel.mosslark.relay.plist"},
      {nullptr, passwordHome() + "/Library/LaunchAgents/io.caskwheel.mosslark.relay.plist"},
  };
  for (const Case& c : cases) {
    HomeVariable home(c.home);
    EXPECT_EQ(agentPlistPath(), c.expected) << (c.home ? c.home : "(unset)");
  }
}

TEST(AgentLocationTest, TargetsNameTheRealUser) {
  std::string uid = std::to_string(::getuid());
  EXPECT_EQ(launchctlDomainTarget(), "gui/" + uid);
  EXPECT_EQ(launchctlServiceTarget(), "gui/" + uid + "/io.caskwheel.mosslark.relay");
}

}  // namespace
}  // namespace mosslark::relay
