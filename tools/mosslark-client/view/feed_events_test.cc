#include "tools/mosslark-client/view/feed_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mosslark::client {
namespace {

const std::string kEntry =
    R"({"timestamp":"2026-12-16 10:00:00.000001+0000","messageType":"Error","eventMessage":"disk full",)"
    R"("processID":42,"processImagePath":"/usr/sbin/backupd","subsystem":"org.example.backup","category":"io"})";

TEST(FeedEventsTest, RecordsAreTheLinesAsTheyCameAndGapsNumberedFromTheFirst) {
  EntryLog log({10, 1 << 20});
  log.appendLine("dropped later");
  log.appendLine(kEntry);
  log.appendLine("not JSON \xff here");
  log.appendGap("the stream broke");
  EntryLog::Slice slice = log.read(1, 10);
  nlohmann::json batch = nlohmann::json::parse(recordsJson(slice));
  EXPECT_EQ(batch["first"], 1);
  EXPECT_EQ(batch["next"], 4);
  EXPECT_EQ(batch["dropped"], 0);
  ASSERT_EQ(batch["records"].size(), 3u);
  EXPECT_EQ(batch["records"][0], kEntry);
  EXPECT_EQ(batch["records"][1], "not JSON \xef\xbf\xbd here") << "bytes that are not UTF-8 become U+FFFD";
  EXPECT_EQ(batch["records"][2], nlohmann::json({{"g", "the stream broke"}}));
  // Nothing new: the cursor stays.
  batch = nlohmann::json::parse(recordsJson(log.read(4, 10)));
  EXPECT_EQ(batch["first"], 4);
  EXPECT_EQ(batch["records"].size(), 0u);
}

TEST(FeedEventsTest, ABatchSaysHowManyRecordsWentBeforeItsReader) {
  EntryLog log({2, 1 << 20});
  for (int i = 0; i < 5; ++i) log.appendLine("line " + std::to_string(i));
  nlohmann::json batch = nlohmann::json::parse(recordsJson(log.read(1, 10)));
  EXPECT_EQ(batch["dropped"], 2);
  EXPECT_EQ(batch["next"], 5);
  EXPECT_EQ(batch["first"], 3);
  EXPECT_EQ(batch["records"][0], "line 3");
}

TEST(FeedEventsTest, StateCarriesTheRelaysRefusalWithItsHint) {
  FeedState state;
  state.phase = FeedState::Phase::kRefused;
  state.detail = "invalid token";
  state.relayError = "invalid token";
  nlohmann::json json = nlohmann::json::parse(stateJson(state, "localhost:19788", "info"));
  EXPECT_EQ(json["phase"], "refused");
  EXPECT_EQ(json["relay"], "localhost:19788");
  EXPECT_EQ(json["level"], "info");
  EXPECT_EQ(json["relayError"], "invalid token");
  EXPECT_NE(json["hint"].get<std::string>().find("check the token"), std::string::npos);
  EXPECT_TRUE(json["retryAt"].is_null());

  state.phase = FeedState::Phase::kReconnecting;
  state.relayError.reset();
  state.retryAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567));
  json = nlohmann::json::parse(stateJson(state, "h:1", "default"));
  EXPECT_EQ(json["retryAt"], 1234567);
  EXPECT_TRUE(json["relayError"].is_null());
  EXPECT_EQ(json["hint"], "");
}

TEST(FeedEventsTest, EventsAreFramedForEventSource) {
  EXPECT_EQ(serverSentEvent("records", "{\"a\":1}", 42), "event: records\nid: 42\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(serverSentEvent("state", "{}"), "event: state\ndata: {}\n\n");
  EXPECT_EQ(parseEventId("123"), 123u);
  for (const char* bad : {"", "-1", "12a", " 1", "99999999999999999999999"}) EXPECT_FALSE(parseEventId(bad)) << bad;
}

}  // namespace
}  // namespace mosslark::client
