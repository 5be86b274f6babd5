#include "tools/mosslark-client/entry_filter.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

LogEntry entry(std::string process, std::string pid, std::string subsystem, std::string message) {
  LogEntry e;
  e.process = std::move(process);
  e.processId = std::move(pid);
  e.subsystem = std::move(subsystem);
  e.message = std::move(message);
  return e;
}

TEST(EntryFilterTest, EveryKindGivenMustMatchAndAnyValueOfAKindWill) {
  EntryFilter filter({"a", "b"}, {"sshd", "100"}, {"fail"});
  struct Case {
    LogEntry entry;
    bool accepted;
    const char* why;
  } cases[] = {
      {entry("sshd", "1", "a", "login failed"), true, "all match"},
      {entry("cron", "100", "b", "failure"), true, "process by pid, second subsystem"},
      {entry("sshd", "1", "c", "login failed"), false, "other subsystem"},
      {entry("sshd", "1", "ab", "login failed"), false, "subsystem is exact"},
      {entry("cron", "1", "a", "login failed"), false, "other process"},
      {entry("sshd", "1", "a", "login Failed"), false, "text is case-sensitive"},
      {entry("sshd", "1", "a", "ok"), false, "text missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter.accepts(c.entry, "raw"), c.accepted) << c.why;
  }
}

TEST(EntryFilterTest, LinesThatAreNotEntriesPassOnlyATextFilter) {
  EXPECT_TRUE(EntryFilter({}, {}, {}).accepts(std::nullopt, "anything"));
  EXPECT_TRUE(EntryFilter({}, {}, {"warn"}).accepts(std::nullopt, "a warning"));
  EXPECT_FALSE(EntryFilter({}, {}, {"warn"}).accepts(std::nullopt, "nothing"));
  EXPECT_FALSE(EntryFilter({"a"}, {}, {}).accepts(std::nullopt, "a"));
  EXPECT_FALSE(EntryFilter({}, {"a"}, {}).accepts(std::nullopt, "a"));
}

}  // namespace
}  // namespace mosslark::client
