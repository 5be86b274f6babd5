// install, uninstall and status of the relay, run as a user runs them, with a
// temporary home and a fake launchctl at its fixed path that records its calls.
#include <gtest/gtest.h>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace mosslark::testing {
namespace {

const std::string kLabel = "io.caskwheel.mosslark.relay";

std::optional<std::vector<std::string>> programArgumentsIn(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT || plist_dict_get_size(root) != 4) return std::nullopt;
  if (plist_string_val_compare(plist_dict_get_item(root, "Label"), kLabel.c_str()) != 0) return std::nullopt;
  if (!plist_bool_val_is_true(plist_dict_get_item(root, "RunAtLoad")) ||
      !plist_bool_val_is_true(plist_dict_get_item(root, "KeepAlive")))
    return std::nullopt;
  plist_t array = plist_dict_get_item(root, "ProgramArguments");
  if (!array || plist_get_node_type(array) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> arguments;
  for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
    char* raw = nullptr;
    plist_get_string_val(plist_array_get_item(array, i), &raw);
    if (!raw) return std::nullopt;
    arguments.emplace_back(raw);
    std::free(raw);
  }
  return arguments;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class LaunchAgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { useFakeLaunchctl(0, 0, 0); }

  // A launchctl that records each call as "[arg][arg]..." (the plist's mode at
  // bootstrap time after it), prints noise, and exits with the given status.
  void useFakeLaunchctl(int bootoutStatus, int bootstrapStatus, int printStatus, mode_t mode = 0755) {
    writeFile(dir_ / "tools/launchctl",
              "#!/bin/sh\n"
              "line=''\n"
              "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
              "echo 'launchctl noise on stdout'; echo 'launchctl noise on stderr' >&2\n"
              "case \"$1\" in\n"
              "  bootstrap) echo \"$line mode=$(stat -c %a \"$3\")\" >> " + calls_ + "; exit " +
                  std::to_string(bootstrapStatus) + " ;;\n"
              "  bootout) echo \"$line\" >> " + calls_ + "; exit " + std::to_string(bootoutStatus) + " ;;\n"
              "  print) echo \"$line\" >> " + calls_ + "; exit " + std::to_string(printStatus) + " ;;\n"
              "esac\n"
              "exit 99\n",
              mode);
  }

  Outcome relay(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {builtProgram("mosslark-relay")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, isolation());
  }

  Isolation isolation(const std::string& workingDirectory = "") const {
    Isolation isolation;
    isolation.toolsDir = dir_ / "tools";
    isolation.environment = {"HOME=" + home_};
    isolation.workingDirectory = workingDirectory;
    return isolation;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = readFile(calls_).value_or("");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  std::vector<std::string> plistArguments() const {
    auto xml = readFile(plistPath_);
    if (!xml) return {"<no plist>"};
    return programArgumentsIn(*xml).value_or(std::vector<std::string>{"<not the agent's plist>"});
  }

  TempDir dir_;
  const std::string home_ = dir_ / "home";
  const std::string calls_ = dir_ / "calls";
  const std::string plistPath_ = home_ + "/Library/LaunchAgents/io.caskwheel.mosslark.relay.plist";
  const std::string uid_ = std::to_string(::getuid());
  const std::string bootoutCall_ = "[bootout][gui/" + uid_ + "/" + kLabel + "]";
  const std::string bootstrapCall_ = "[bootstrap][gui/" + uid_ + "][" + plistPath_ + "] mode=600";
  const std::string printCall_ = "[print][gui/" + uid_ + "/" + kLabel + "]";
};

TEST_F(LaunchAgentProgramTest, InstallWritesPlistLoadsItAndReports) {
  const std::string relayPath = builtProgram("mosslark-relay");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> programArguments;
    std::string report;
  } cases[] = {
      {{"install", "--no-auth"},
       {relayPath, "serve", "--port", "19788", "--no-auth"},
       "mosslark-relay installed as a LaunchAgent (runs while you're logged in), port 19788, NO AUTH.\n"
       "  plist: " + plistPath_ + "\n"
       "A firewall (ufw, firewalld, nftables) may need to allow TCP port 19788.\n"
       "Remove with: mosslark-relay uninstall\n"},
      {{"install", "--port", "00080", "--token", "a<b>&c\"d'e]]>"},
       {relayPath, "serve", "--port", "80", "--token", "a<b>&c\"d'e]]>"},
       "mosslark-relay installed as a LaunchAgent (runs while you're logged in), port 80.\n"
       "  plist: " + plistPath_ + "  (contains the token; permissions 0600)\n"
       "A firewall (ufw, firewalld, nftables) may need to allow TCP port 80.\n"
       "Remove with: mosslark-relay uninstall\n"},
  };
  for (const Case& c : cases) {
    ::unlink(calls_.c_str());
    Outcome outcome = relay(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 0) << c.arguments.size();
    EXPECT_EQ(outcome.out, c.report);
    EXPECT_EQ(outcome.err, "") << "launchctl's own output goes to the null device";
    EXPECT_EQ(plistArguments(), c.programArguments);
    EXPECT_EQ(modeOf(plistPath_), 0600u);
    EXPECT_EQ(calls(), (std::vector<std::string>{bootoutCall_, bootstrapCall_}));
  }
}

TEST_F(LaunchAgentProgramTest, ReinstallReplacesWiderFileWithOwnerOnlyOne) {
  writeFile(plistPath_, "old readable content", 0644);
  Outcome outcome = relay({"install", "--token", "new-secret", "--port", "1234"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(modeOf(plistPath_), 0600u);
  EXPECT_EQ(plistArguments().back(), "new-secret");
  EXPECT_EQ(outcome.out.find("new-secret"), std::string::npos) << "the token is never printed";
}

TEST_F(LaunchAgentProgramTest, BootoutStatusNeverStopsInstall) {
  useFakeLaunchctl(/*bootout*/ 3, /*bootstrap*/ 0, /*print*/ 0);
  Outcome outcome = relay({"install", "--no-auth"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{bootoutCall_, bootstrapCall_}));
}

TEST_F(LaunchAgentProgramTest, BootstrapFailureLeavesPlistAndSaysSo) {
  const std::string message = "launchctl bootstrap failed — plist left at " + plistPath_ + "\n";
  // Failing with a status, and not startable at all (no execute permission).
  for (mode_t mode : {mode_t{0755}, mode_t{0644}}) {
    useFakeLaunchctl(0, 5, 0, mode);
    Outcome outcome = relay({"install", "--token", "t"});
    EXPECT_EQ(outcome.exitStatus, 1) << mode;
    EXPECT_EQ(outcome.out, "") << mode;
    EXPECT_EQ(outcome.err, message) << mode;
    EXPECT_EQ(modeOf(plistPath_), 0600u) << mode;
    EXPECT_EQ(plistArguments().back(), "t") << mode;
  }
}

TEST_F(LaunchAgentProgramTest, UnwritablePlistLocationIsReported) {
  writeFile(home_ + "/Library", "a file where the directory belongs");
  Outcome outcome = relay({"install", "--no-auth"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.err, "could not write " + plistPath_ + ": Not a directory\n");
  EXPECT_EQ(calls(), std::vector<std::string>{}) << "nothing is loaded";
}

TEST_F(LaunchAgentProgramTest, StatusReportsPlistAndServiceManager) {
  struct Case {
    bool plist;
    int printStatus;
    std::string line;
  } cases[] = {
      {true, 0, "running — LaunchAgent io.caskwheel.mosslark.relay, plist at " + plistPath_},
      {true, 113, "installed but not running — plist at " + plistPath_},
      {false, 0, "running, but no plist at " + plistPath_ + " (started another way?)"},
      {false, 113, "not installed"},
  };
  for (const Case& c : cases) {
    ::unlink(calls_.c_str());
    ::unlink(plistPath_.c_str());
    if (c.plist) writeFile(plistPath_, "contents are never read", 0600);
    useFakeLaunchctl(0, 0, c.printStatus);
    Outcome outcome = relay({"status", "--extra"});
    EXPECT_EQ(outcome.exitStatus, 0) << c.line;
    EXPECT_EQ(outcome.out, c.line + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(calls(), std::vector<std::string>{printCall_});
  }
  // A launchctl that cannot start counts as not running.
  useFakeLaunchctl(0, 0, 0, 0644);
  EXPECT_EQ(relay({"status"}).out, "not installed\n");
}

TEST_F(LaunchAgentProgramTest, UninstallUnloadsAndRemovesWhateverIsThere) {
  for (bool plist : {true, false}) {
    for (int bootoutStatus : {0, 3}) {
      ::unlink(calls_.c_str());
      if (plist) writeFile(plistPath_, "x", 0600);
      useFakeLaunchctl(bootoutStatus, 0, 0);
      Outcome outcome = relay({"uninstall", "extra", "arguments"});
      EXPECT_EQ(outcome.exitStatus, 0);
      EXPECT_EQ(outcome.out, "mosslark-relay LaunchAgent removed.\n");
      EXPECT_EQ(outcome.err, "");
      EXPECT_FALSE(readFile(plistPath_)) << plist << bootoutStatus;
      EXPECT_EQ(calls(), std::vector<std::string>{bootoutCall_});
    }
  }
}

TEST_F(LaunchAgentProgramTest, StatusFollowsInstallAndUninstall) {
  // A launchctl whose print succeeds exactly while a bootstrap is in force.
  writeFile(dir_ / "tools/launchctl",
            "#!/bin/sh\n"
            "state=" + (dir_ / "loaded") + "\n"
            "case \"$1\" in\n"
            "  bootstrap) touch \"$state\" ;;\n"
            "  bootout) [ -e \"$state\" ] || exit 3; rm -f \"$state\" ;;\n"
            "  print) [ -e \"$state\" ] || exit 113 ;;\n"
            "esac\n",
            0755);
  EXPECT_EQ(relay({"status"}).out, "not installed\n");
  ASSERT_EQ(relay({"install", "--no-auth"}).exitStatus, 0);
  EXPECT_EQ(relay({"status"}).out, "running — LaunchAgent io.caskwheel.mosslark.relay, plist at " + plistPath_ + "\n");
  ::unlink(plistPath_.c_str());
  EXPECT_EQ(relay({"status"}).out, "running, but no plist at " + plistPath_ + " (started another way?)\n");
  EXPECT_EQ(relay({"uninstall"}).exitStatus, 0);
  EXPECT_EQ(relay({"status"}).out, "not installed\n");
}

TEST_F(LaunchAgentProgramTest, PlistNamesTheResolvedExecutable) {
  const std::string relayPath = builtProgram("mosslark-relay");
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(relayPath.c_str(), resolved), nullptr);
  TempDir work;

  // Through a symbolic link: the link's target.
  const std::string link = work / "relay-link";
  ASSERT_EQ(::symlink(relayPath.c_str(), link.c_str()), 0);
  ASSERT_EQ(runToEnd({link, "install", "--no-auth"}, isolation()).exitStatus, 0);
  EXPECT_EQ(plistArguments().front(), resolved);

  // As a bare name, found by the shell along PATH: the file that runs, not
  // one of that name in the working directory.
  const std::string installed = work / "bin/mosslark-relay";
  writeFile(installed, readFile(relayPath).value(), 0755);
  writeFile(work / "mosslark-relay", "#!/bin/sh\necho a decoy in the working directory\n", 0755);
  Outcome bare = runToEnd({"/bin/bash", "-c", "PATH=\"$0:$PATH\"; exec mosslark-relay install --no-auth",
                           work / "bin"},
                          isolation(work.path()));
  ASSERT_EQ(bare.exitStatus, 0) << bare.err;
  EXPECT_EQ(plistArguments().front(), installed);
}

}  // namespace
}  // namespace mosslark::testing
