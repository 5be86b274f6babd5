// The tunnel daemon as its installed systemd units run it: the socket unit
// starts it on the first connection, in its state directory, and it ends with
// its last client; signed clients are answered, others are not.
#include <gtest/gtest.h>

#include "platform/build_config.h"
#include "tests/systemd/systemd_test.h"
#include "tests/tunneld/tunneld_fixture.h"

namespace mosslark::testing {
namespace {

const std::string kSocketUnit = "io.caskwheel.MossLark.tunneld.socket";
const std::string kServiceUnit = "io.caskwheel.MossLark.tunneld.service";
const std::string kVersion = "MossLarkTunneld 0.1 (CW-548)";
// Where the clients are put in the machine: owned by root, as installed
// programs are.
const std::string kSignedClient = "/usr/local/lib/mosslark-test/signed/mosslark-tunnelctl";
const std::string kUnsignedClient = "/usr/local/lib/mosslark-test/unsigned/mosslark-tunnelctl";
const std::string kUser = "lark";

class TunneldSocketSystemdTest : public SystemdTest {
 protected:
  void SetUp() override {
    SystemdTest::SetUp();
    if (!booted()) return;
    const TunnelClients& clients = tunnelClients();
    ASSERT_TRUE(machine().copyIn(clients.good, kSignedClient, 0755));
    ASSERT_TRUE(machine().copyIn(clients.unsignedCopy, kUnsignedClient, 0755));
    writeFile(machine().hostPath(std::string(build::kTrustAnchorDir) + "/test-root.pem"), clients.trustAnchorsPem);
    machine().addUser(kUser);
    Outcome enabled = machine().run({"systemctl", "enable", "--now", kSocketUnit});
    ASSERT_EQ(enabled.exitStatus, 0) << enabled.out << enabled.err;
  }

  std::string serviceProperty(const std::string& name) const {
    return firstLine(machine().run({"systemctl", "show", "--property=" + name, "--value", kServiceUnit}).out);
  }
  bool serviceActive() const { return serviceProperty("ActiveState") == "active"; }
  // What systemd and the journal say of the daemon's units.
  std::string unitReport() const {
    Outcome status = machine().run({"systemctl", "status", "--no-pager", kSocketUnit, kServiceUnit});
    Outcome journal = machine().run({"journalctl", "--no-pager", "-n", "30", "-u", kServiceUnit, "-u", kSocketUnit});
    return status.out + status.err + journal.out + journal.err;
  }
  pid_t mainPid() const { return static_cast<pid_t>(std::atoi(serviceProperty("MainPID").c_str())); }

  // A client run by the user (no privilege of its own), its pipes ours.
  ClientProcess client(const std::string& program, const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"runuser", "-u", kUser, "--", program,
                                     "--socket", build::kTunneldSocketPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ClientProcess::start(machine().inside(argv));
  }
};

TEST_F(TunneldSocketSystemdTest, SocketStartsTheDaemonWhichEndsWithItsLastClient) {
  Outcome socket = machine().run({"stat", "-c", "%a %F", build::kTunneldSocketPath});
  EXPECT_EQ(socket.out, "666 socket\n") << socket.err;
  EXPECT_FALSE(serviceActive()) << "started before anyone connected";

  // The first connection starts the daemon; a signed client is answered.
  ClientProcess first = client(kSignedClient, {"ping", "hold"});
  EXPECT_EQ(first.readLine(milliseconds(30000)), kVersion) << unitReport();
  ASSERT_TRUE(serviceActive()) << unitReport();
  const pid_t daemon = mainPid();
  ASSERT_GT(daemon, 1);
  // It runs as root in its state directory, which only root may enter.
  const std::string process = "/proc/" + std::to_string(daemon);
  EXPECT_EQ(machine().run({"stat", "-c", "%U", process}).out, "root\n");
  EXPECT_EQ(machine().run({"readlink", process + "/cwd"}).out, "/var/lib/mosslark-tunneld\n");
  EXPECT_EQ(machine().run({"stat", "-c", "%a %U", "/var/lib/mosslark-tunneld"}).out, "700 root\n");

  // A client without the signature gets no reply, and the daemon stays.
  Outcome refused = machine().run({"runuser", "-u", kUser, "--", kUnsignedClient, "ping"});
  EXPECT_EQ(refused.exitStatus, 3) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(mainPid(), daemon);

  // The last client leaves: the daemon ends by itself, successfully, and the
  // socket stays to start it again.
  first.closeInput();
  EXPECT_EQ(first.wait(milliseconds(30000)), 0);
  EXPECT_TRUE(eventually([&] { return serviceProperty("ActiveState") == "inactive"; }, milliseconds(30000)))
      << unitReport();
  EXPECT_EQ(serviceProperty("Result"), "success");
  EXPECT_EQ(serviceProperty("ExecMainStatus"), "0");
  EXPECT_EQ(firstLine(machine().run({"systemctl", "is-active", kSocketUnit}).out), "active");

  ClientProcess second = client(kSignedClient, {"ping", "hold"});
  EXPECT_EQ(second.readLine(milliseconds(30000)), kVersion);
  const pid_t restarted = mainPid();
  EXPECT_GT(restarted, 1);
  EXPECT_NE(restarted, daemon);
  second.closeInput();
  EXPECT_EQ(second.wait(milliseconds(30000)), 0);
}

TEST_F(TunneldSocketSystemdTest, AdmittedClientIsGreetedBeforeItsRequests) {
  ClientProcess raw = client(kSignedClient, {"raw"});
  EXPECT_EQ(raw.readLine(milliseconds(15000)), "{\"jsonrpc\":\"2.0\",\"method\":\"ready\"}") << unitReport();
  ASSERT_TRUE(raw.send("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":7}\n"));
  EXPECT_EQ(raw.readLine(milliseconds(30000)), "{\"jsonrpc\":\"2.0\",\"result\":\"" + kVersion + "\",\"id\":7}");
  raw.closeInput();
  EXPECT_EQ(raw.wait(milliseconds(30000)), 0);
}

}  // namespace
}  // namespace mosslark::testing
