// The tools over relays played in-process: linking, reading with a cursor,
// waiting, cancelling and unlinking, side by side on several threads (this
// test also runs under the sanitizers, where the program tests do not).
#include "tools/mosslark-mcp/agent_tools.h"

#include <gtest/gtest.h>
#include <thread>

#include "tools/mosslark-client/played_relay.h"

namespace mosslark::mcp {
namespace {

using std::chrono::milliseconds;
using client::PlayedRelay;

std::string accepted() { return "{\"ok\":true,\"version\":\"1.2.0\"}\n"; }
std::string entry(const std::string& message, const std::string& type = "Default") {
  return "{\"messageType\":\"" + type + "\",\"eventMessage\":\"" + message + "\",\"processID\":7}\n";
}

class AgentToolsTest : public ::testing::Test {
 protected:
  AgentToolsTest() : tools_(tokens(), HostAllowList({}), settings(), [](const std::string&) {}) {}

  static HostTokens tokens() { return HostTokens({{}, std::nullopt, std::string("secret"), std::nullopt}); }
  static AgentTools::Settings settings() {
    AgentTools::Settings settings;
    settings.buffer = {100, 1u << 20};
    settings.linkTimeout = milliseconds(10000);
    return settings;
  }
  ToolResult call(const std::string& name, Json arguments) {
    CallSignal signal;
    return tools_.call(name, arguments, signal);
  }
  static std::string text(const ToolResult& result) { return result.content[0]["text"]; }
  static std::string at(const PlayedRelay& relay) { return "127.0.0.1:" + std::to_string(relay.address().port); }
  // The first page of `host` once it holds `count` entries.
  ToolResult pageOnceHeld(const std::string& host, size_t count, Json arguments = Json::object()) {
    arguments["host"] = host;
    ToolResult page;
    for (int i = 0; i < 1000; ++i) {
      page = call("read_log", arguments);
      if (page.structured["entries"].size() >= count) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return page;
  }

  AgentTools tools_;
};

TEST_F(AgentToolsTest, LinksReadsOnFromTheCursorAndUnlinks) {
  PlayedRelay relay({accepted() + entry("one") + entry("two", "Error") + "HOLD"});
  ToolResult linked = call("link_remote_host", {{"host", at(relay)}});
  ASSERT_FALSE(linked.isError) << text(linked);
  EXPECT_EQ(relay.handshake(0), "{\"v\":1,\"token\":\"secret\",\"level\":\"default\"}");
  EXPECT_EQ(linked.structured["version"], "1.2.0");
  ToolResult page = pageOnceHeld(at(relay), 1, {{"limit", 1}});
  ASSERT_EQ(page.structured["entries"].size(), 1u);
  EXPECT_EQ(page.structured["entries"][0]["message"], "one");
  ToolResult next = call("read_log", {{"host", at(relay)}, {"cursor", page.structured["next_cursor"]}});
  ASSERT_EQ(next.structured["entries"].size(), 1u) << next.structured.dump();
  EXPECT_EQ(next.structured["entries"][0]["type"], "error");
  EXPECT_EQ(call("read_log", {{"host", at(relay)}, {"cursor", "0:0"}}).isError, true) << "another link's cursor";
  EXPECT_EQ(call("read_log", {{"host", at(relay)}, {"limit", 2001}}).isError, true);
  EXPECT_FALSE(call("unlink_remote_host", {{"host", at(relay)}}).isError);
  EXPECT_TRUE(call("read_log", {{"host", at(relay)}}).isError);
}

TEST_F(AgentToolsTest, AWaitMatchesOnlyNewEntriesAndEndsWhenCancelledOrUnlinked) {
  PlayedRelay relay({accepted() + entry("old match") + "HOLD"});
  ASSERT_FALSE(call("link_remote_host", {{"host", at(relay)}}).isError);
  ASSERT_EQ(pageOnceHeld(at(relay), 1).structured["entries"].size(), 1u);
  // Without a cursor only what comes after the call counts.
  ToolResult quiet = call("wait_for_log", {{"host", at(relay)}, {"grep", "match"}, {"timeout_s", 0.2}});
  EXPECT_EQ(quiet.structured["matched"], false) << text(quiet);
  ToolResult held = call("wait_for_log", {{"host", at(relay)}, {"grep", "match"}, {"cursor", "1:0"}});
  EXPECT_EQ(held.structured["entry"]["message"], "old match") << text(held);
  // "After the call" is pinned as the call arrives, before its thread starts;
  // a cursor given stays.
  Json arriving = {{"host", at(relay)}, {"grep", "match"}};
  tools_.arrived("wait_for_log", arriving);
  EXPECT_EQ(arriving["cursor"], pageOnceHeld(at(relay), 1).structured["next_cursor"]);
  Json given = {{"host", at(relay)}, {"grep", "match"}, {"cursor", "1:0"}};
  tools_.arrived("wait_for_log", given);
  EXPECT_EQ(given["cursor"], "1:0");

  // Several waits at once: one cancelled, the others ended by the unlink.
  CallSignal cancelled, first, second;
  ToolResult results[3];
  std::vector<std::thread> waits;
  CallSignal* signals[] = {&cancelled, &first, &second};
  for (int i = 0; i < 3; ++i) {
    waits.emplace_back([&, i] {
      results[i] = tools_.call("wait_for_log", {{"host", at(relay)}, {"grep", "never"}, {"timeout_s", 300}},
                               *signals[i]);
    });
  }
  std::this_thread::sleep_for(milliseconds(300));
  cancelled.cancel();
  waits[0].join();
  EXPECT_NE(text(results[0]).find("cancelled"), std::string::npos);
  EXPECT_FALSE(call("unlink_remote_host", {{"host", at(relay)}}).isError);
  waits[1].join();
  waits[2].join();
  // (A wait that had not begun before the unlink finds the host unlinked.)
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(results[i].isError);
    EXPECT_TRUE(text(results[i]).find("unlinked while waiting") != std::string::npos ||
                text(results[i]).find("is not linked") != std::string::npos)
        << text(results[i]);
  }
}

TEST_F(AgentToolsTest, ARefusedOrMissingRelayIsAToolErrorAndStaysUnlinked) {
  PlayedRelay refusing({"{\"ok\":false,\"error\":\"invalid token\"}\n"});
  ToolResult refused = call("link_remote_host", {{"host", at(refusing)}});
  EXPECT_TRUE(refused.isError);
  EXPECT_NE(text(refused).find("refused the token"), std::string::npos) << text(refused);
  EXPECT_EQ(text(refused).find("secret"), std::string::npos) << "the token is never shown";
  EXPECT_NE(text(refused).find("MOSSLARK_TOKEN"), std::string::npos) << "names where the token came from";
  EXPECT_EQ(call("list_linked_hosts", Json::object()).structured["hosts"], Json::array());
  // A link being made is cancelled: it is not kept.
  PlayedRelay silent({"HOLD"});
  CallSignal signal;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    signal.cancel();
  });
  ToolResult cancelled = tools_.call("link_remote_host", {{"host", at(silent)}}, signal);
  canceller.join();
  EXPECT_TRUE(cancelled.isError);
  EXPECT_EQ(call("list_linked_hosts", Json::object()).structured["hosts"], Json::array());
}

}  // namespace
}  // namespace mosslark::mcp
