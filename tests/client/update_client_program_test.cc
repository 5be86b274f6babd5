// `mosslark-client update` against the real relay, whose executable lives in
// a private directory and whose /usr/bin/codesign is a fake that accepts a
// build unless told to refuse: the whole update with its progress output, and
// the relay's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/code_signature.h"
#include "tests/client/client_fixture.h"
#include "tests/update/update_fixture.h"

namespace mosslark::testing {
namespace {

// Runs the client's update command against a relay started from its own private executable, and
// checks the messages, the exit status and the bytes the relay ends up with. SetUp puts the fake
// codesign and the token file in place; writeBuild creates a signed build under a marker, and
// update sends the build of that marker, so writeBuild has to come first. After an accepted update
// the tests wait for the restarted relay on its old port; the refusal test compares the executable
// with a copy read beforehand.
const std::string kToken = "update-token";

class UpdateClientTest : public ::testing::Test {
 protected:
  // The script looks for "refuse" each time it runs, so a test can switch the verdict while the
  // relay is up by creating or removing that file.
  void SetUp() override {
    // Verification passes unless the file "refuse" exists; the details run
    // names no team, so no team is compared.
    writeFile(relay_.toolsDir() + "/codesign",
              "#!/bin/sh\ncase \"$1\" in --verify) test ! -e '" + relay_.root() + "/refuse' ;; *) exit 0 ;; esac\n",
              0755);
    writeFile(relay_.root() + "/token", kToken + "\n", 0600);
  }

  // A build that runs the relay, padded after its last command to a few
  // chunks of the transfer, with an ad hoc signature block (which the fake
  // codesign does not look at).
  std::string writeBuild(const std::string& marker) {
    const std::string path = relay_.root() + "/build-" + marker;
    // The "#" turns the padding into a shell comment, so the script still runs. The padding alone
    // is 700,000 bytes, about 683.6 KiB.
    writeFile(path, relay_.wrapperBuild(marker) + "#" + std::string(700000, 'p') + "\n", 0755);
    Result<void, std::string> signedBuild = signFileAdHoc(path, "io.caskwheel.mosslark.relay");
    EXPECT_TRUE(signedBuild) << signedBuild.error();
    // Read back after signing, because signing changes the file and callers compare these bytes
    // with what was sent and installed.
    return readFile(path).value_or("");
  }

  // Passes the token by file, even to a relay without one; a test that needs another token has to
  // call runClient itself.
  Outcome update(const std::string& marker, const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"update", "127.0.0.1:" + std::to_string(relay_.port()),
                                          relay_.root() + "/build-" + marker, "--version", version,
                                          "--token-file", relay_.root() + "/token"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runClient(arguments);
  }

  // GoogleTest builds a new fixture for each test, so a build installed in one does not reach the
  // next.
  RelayUnderTest relay_;
};

TEST_F(UpdateClientTest, SendsTheBuildWithProgressAndReportsTheInstalledVersion) {
  ASSERT_TRUE(relay_.start({relay_.executable(), "serve", "--token", kToken, "--port", "0"}));
  const std::string build = writeBuild("new");
  // The client's stderr is not a terminal here, so the bar appears only because --progress asks
  // for it.
  Outcome outcome = update("new", "1.3.0", {"--progress"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  // The restarted relay is the same program, which reports its own version.
  const std::string where = "127.0.0.1:" + std::to_string(relay_.port());
  // The build is a wrapper around the same relay, so it reports 1.2.0 although 1.3.0 was given.
  // The mismatch is a warning and the status stays 0.
  EXPECT_EQ(outcome.out, "updated " + where + " to 1.3.0; the relay restarts in place\n" + where +
                             " is back and reports version 1.2.0\n");
  EXPECT_NE(outcome.err.find("mosslark-client: warning: " + where +
                             " reports version 1.2.0 after its restart, not the 1.3.0 given with --version\n"),
            std::string::npos)
      << outcome.err;
  char size[32];
  // Repeats the client's rounding to one decimal on the signed size, so the same text can be
  // looked for in the "sending" line and in the bar.
  std::snprintf(size, sizeof size, "%.1f KiB", static_cast<double>(build.size()) / 1024.0);
  EXPECT_NE(outcome.err.find("sending " + relay_.root() + "/build-new (" + size + ", sha256 " + sha256Hex(build) +
                             ") to 127.0.0.1:"),
            std::string::npos)
      << outcome.err;
  // The first bar is drawn before any byte has gone out, so speed and remaining time are still
  // dashes. The leading \r lets each bar overwrite the one before.
  EXPECT_NE(outcome.err.find("\r[--------------------]   0%  0 B / " + std::string(size) + "  -- /s  --:-- left"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("\r[####################] 100%  " + std::string(size) + " / " + size + "  "),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("/s  0:00 left"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(" left\n"), std::string::npos) << "the bar's line is ended";

  // The relay was started with port 0, so getting the same port again shows that it kept its
  // address across the restart.
  EXPECT_EQ(relay_.nextListeningPort(), relay_.port());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two files of about 700,000
  // bytes.
  EXPECT_TRUE(readFile(relay_.executable()) == build);
}

TEST_F(UpdateClientTest, WithoutATerminalOrProgressThereIsNoBar) {
  ASSERT_TRUE(relay_.start({relay_.executable(), "serve", "--token", kToken, "--port", "0"}));
  writeBuild("quiet");
  Outcome outcome = update("quiet", "2.0");
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  // Each drawing of the bar starts with \r, so its absence shows that no bar was drawn at all.
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << outcome.err;
  EXPECT_EQ(relay_.nextListeningPort(), relay_.port());
}

TEST_F(UpdateClientTest, EachRefusalIsShownAndEndsWithStatusOne) {
  ASSERT_TRUE(relay_.start({relay_.executable(), "serve", "--token", kToken, "--port", "0"}));
  // Read before the first attempt, so the last check can show that none of the refusals changed
  // the installed file.
  const std::string installed = readFile(relay_.executable()).value();
  writeBuild("refused");
  struct Case {
    std::string version;
    bool refuseSignature;
    std::string shown;
  } cases[] = {
      {"1.0.0", false, "the relay answered: downgrade refused (running 1.2.0, offered 1.0.0)\nhint: "},
      {"1.3.0-beta", false, "the relay answered: malformed update\nhint: "},
      {"1.3.0", true, "the relay answered: signature rejected\nhint: "},
  };
  // The same build is sent each time; only the version or the codesign verdict differs, so each
  // answer has a single cause.
  for (const Case& c : cases) {
    if (c.refuseSignature) writeFile(relay_.root() + "/refuse", "");
    Outcome outcome = update("refused", c.version);
    EXPECT_EQ(outcome.exitStatus, 1) << c.version;
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("mosslark-client: " + c.shown), std::string::npos) << outcome.err;
    // Removing a file that is not there is no error, so this can run after each case. It also lets
    // the wrong token be the only fault in the run below.
    std::filesystem::remove(relay_.root() + "/refuse");
  }
  Outcome wrongToken = runClient({"update", "127.0.0.1:" + std::to_string(relay_.port()),
                                  relay_.root() + "/build-refused", "--version", "1.3.0"},
                                 {"MOSSLARK_TOKEN=not-the-token"});
  EXPECT_EQ(wrongToken.exitStatus, 1);
  EXPECT_NE(wrongToken.err.find("the relay answered: invalid token\nhint: check the token"), std::string::npos);
  EXPECT_TRUE(readFile(relay_.executable()) == installed);
}

TEST_F(UpdateClientTest, ARelayWithoutATokenTakesNoUpdate) {
  ASSERT_TRUE(relay_.start({relay_.executable(), "serve", "--no-auth", "--port", "0"}));
  writeBuild("open");
  // update still sends a token here, so the refusal comes from how the relay was started and not
  // from a token left out.
  Outcome outcome = update("open", "1.3.0");
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.err.find("the relay answered: update requires a relay started with --token\n"
                             "hint: a relay started with --no-auth takes no updates"),
            std::string::npos)
      << outcome.err;
}

TEST_F(UpdateClientTest, FilesTheRelayCannotTakeAreRefusedBeforeConnecting) {
  writeFile(relay_.root() + "/build-empty", "");
  // Written directly because writeBuild would sign it. No file is made for the "missing" case.
  writeFile(relay_.root() + "/build-unsigned", relay_.wrapperBuild("unsigned"), 0755);
  std::filesystem::create_directories(relay_.root() + "/build-dir");
  struct Case {
    std::string marker;
    std::string shown;
  } cases[] = {
      {"empty", "is empty; the relay takes builds of 1 byte to 64 MiB"},
      {"dir", "is not a regular file"},
      {"missing", "cannot open " + relay_.root() + "/build-missing: No such file or directory"},
      {"unsigned", "/build-unsigned is not signed (it carries no signature block); sign it first with codesign "
                   "--sign IDENTITY.pem " + relay_.root() + "/build-unsigned (see docs/update.md). Nothing was sent"},
  };
  for (const Case& c : cases) {
    // No relay is started and the address is port 1, so seeing the complaint about the file shows
    // that it was checked before any connection was needed.
    Outcome outcome = runClient({"update", "127.0.0.1:1", relay_.root() + "/build-" + c.marker, "--version", "2",
                                 "--no-token"});
    EXPECT_EQ(outcome.exitStatus, 1) << c.marker;
    EXPECT_NE(outcome.err.find(c.shown), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace mosslark::testing
