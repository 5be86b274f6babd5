#include "tools/launchctl/launchctl_request.h"

#include <gtest/gtest.h>

namespace mosslark::launchctl {
namespace {

std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& a : arguments) text += "[" + a + "]";
  return text;
}

TEST(LaunchctlRequestTest, AcceptsTheThreeVerbs) {
  using Verb = LaunchctlRequest::Verb;
  struct Case {
    std::vector<std::string> arguments;
    Verb verb;
    uid_t uid;
    std::string label;
    std::string plistPath;
  } cases[] = {
      {{"bootstrap", "gui/501", "/Users/a/x.plist"}, Verb::kBootstrap, 501, "", "/Users/a/x.plist"},
      {{"bootout", "gui/0/io.caskwheel.mosslark.relay"}, Verb::kBootout, 0, "io.caskwheel.mosslark.relay", ""},
      {{"print", "gui/1000/a-b_c:d.e"}, Verb::kPrint, 1000, "a-b_c:d.e", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parseLaunchctlRequest(c.arguments);
    ASSERT_TRUE(parsed.ok()) << shown(c.arguments);
    const auto& request = parsed.value();
    EXPECT_EQ(request.verb, c.verb) << shown(c.arguments);
    EXPECT_EQ(request.uid, c.uid) << shown(c.arguments);
    EXPECT_EQ(request.label, c.label) << shown(c.arguments);
    EXPECT_EQ(request.plistPath, c.plistPath) << shown(c.arguments);
  }
}

TEST(LaunchctlRequestTest, RejectsMalformedTargetsAndLabels) {
  const std::vector<std::string> rejected[] = {
      {},
      {"load", "/x.plist"},
      {"bootstrap", "gui/501"},
      {"bootstrap", "gui/501", "/x.plist", "extra"},
      {"bootstrap", "user/501", "/x.plist"},
      {"bootstrap", "gui/-1", "/x.plist"},
      {"bootstrap", "gui/+5", "/x.plist"},
      {"bootstrap", "gui/", "/x.plist"},
      {"bootstrap", "gui/4294967295", "/x.plist"},
      {"bootstrap", "gui/99999999999", "/x.plist"},
      {"bootstrap", "gui/5", ""},
      {"bootout", "gui/501"},
      {"bootout", "gui/501/"},
      {"bootout", "gui/501/../../etc/x"},
      {"bootout", "gui/501/-x"},
      {"print", "gui/501/a b"},
      {"print", "gui/501/a@b"},
      {"print", "gui/5x/label"},
      {"print", "gui/501/" + std::string(249, 'a')},
  };
  for (const auto& arguments : rejected)
    EXPECT_FALSE(parseLaunchctlRequest(arguments).ok()) << shown(arguments);
  EXPECT_TRUE(parseLaunchctlRequest({"print", "gui/5/" + std::string(248, 'a')}).ok());
}

}  // namespace
}  // namespace mosslark::launchctl
