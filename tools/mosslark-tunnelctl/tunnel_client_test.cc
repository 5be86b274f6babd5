/*
 * Runs TunnelClient against a one-connection daemon on a real Unix socket and checks the failure
 * texts that users see. ScriptedDaemon listens before its thread starts, so a client can connect
 * at once. In the tests the client is declared after the daemon and so destroyed first, which ends
 * the daemon's read loop and lets its destructor join.
 */
#include "tools/mosslark-tunnelctl/tunnel_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/io.h"
#include "platform/socket.h"

namespace mosslark::tunnelctl {
namespace {

constexpr const char* kGreeting = "{\"jsonrpc\":\"2.0\",\"method\":\"ready\"}\n";

// A daemon of one connection that sends `script` once it is connected, then
// waits for the client to close.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::string script) {
    // A writable array, because mkdtemp() replaces the X's in place.
    char pattern[] = "/tmp/mosslark-tunnel-client-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    path_ = directory_ + "/daemon.sock";
    auto listening = makeSocket(AF_UNIX, SOCK_STREAM);
    auto address = unixSocketAddress(path_);
    if (!listening || !address ||
        ::bind(listening.value().get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof address.value()) !=
            0 ||
        ::listen(listening.value().get(), 1) != 0) {
      return;
    }
    thread_ = std::thread([listening = std::move(listening.value()), script = std::move(script)] {
      auto connection = acceptConnection(listening.get());
      if (!connection) return;
      (void)writeFully(connection.value().get(), script);  // the client may have gone already
      char chunk[4096];
      // Reads on without answering to keep the connection open; closing here could make the client
      // report an ended connection instead of what the script provokes.
      while (readSome(connection.value().get(), chunk, sizeof chunk) > 0) {
      }
    });
  }
  ~ScriptedDaemon() {
    // Joined only if the thread was started, since setup may have returned early. Destroying a
    // joinable std::thread would terminate the program.
    if (thread_.joinable()) thread_.join();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
  std::thread thread_;
};

TEST(TunnelClientTest, LinesFromTheDaemonAreBounded) {
  // The client may hang up while the daemon thread is still writing an overlong line; the write
  // must then fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string overlong(kMaxReplyLineBytes + 1, 'x');
  struct Case {
    std::string script;
    std::string connectFailure;  // empty: connects, and `callFailure` is the call's
    std::string callFailure;
  };
  // The scripted reply can carry id 1 because each new client numbers its calls from 1. The second
  // script has no line feed after the overlong text, so the limit has to apply to an unfinished
  // line; the third breaks the limit during the greeting.
  const Case cases[] = {
      {std::string(kGreeting) + "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", "", ""},
      {std::string(kGreeting) + overlong, "",
       "the daemon sent a line longer than " + std::to_string(kMaxReplyLineBytes) + " bytes"},
      {overlong + "\n", "unexpected first message from the daemon (an older daemon?)", ""},
  };
  for (const Case& c : cases) {
    ScriptedDaemon daemon(c.script);
    ASSERT_FALSE(daemon.path().empty());
    auto client = TunnelClient::connect(daemon.path(), std::chrono::seconds(30));
    if (!c.connectFailure.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error(), c.connectFailure);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error();
    CallReply reply = client.value().call("ping", Json::object());
    EXPECT_EQ(reply.failure, c.callFailure);
    EXPECT_EQ(reply.result.has_value(), c.callFailure.empty());
  }
}

TEST(TunnelClientTest, AMissingDaemonIsNamed) {
  auto client = TunnelClient::connect("/nonexistent/daemon.sock", std::chrono::seconds(1));
  ASSERT_FALSE(client.ok());
  // Only the start of the text is compared, since the system's own description follows it.
  EXPECT_EQ(client.error().rfind("cannot reach the tunnel daemon at /nonexistent/daemon.sock: ", 0), 0u)
      << client.error();
}

}  // namespace
}  // namespace mosslark::tunnelctl
