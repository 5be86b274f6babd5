/*
 * Runs teamIdentifierInDetails over a table that pairs a text with the team expected from it, or
 * with nullopt.
 */
#include "relay/update/update_signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mosslark::relay {
namespace {

// The key counts at the very start of a line and in this exact case. "not set" must match whole: a
// trailing space makes it a team. The byte 0xff comes back as U+FFFD.
TEST(TeamIdentifierInDetails, TakesTheFirstTeamLineAsItStands) {
  struct Case {
    std::string details;
    std::optional<std::string> team;
  } cases[] = {
      {"Executable=/x\nIdentifier=a\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
      {"TeamIdentifier=not set\n", std::nullopt},
      {"TeamIdentifier=not set \n", "not set "},
      {"TeamIdentifier=\n", ""},
      {"TeamIdentifier=A\nTeamIdentifier=B\n", "A"},
      {"\n\nTeamIdentifier=LAST", "LAST"},
      {"TeamIdentifier=AB\r\n", "AB\r"},
      {" TeamIdentifier=A\nteamidentifier=B\n", std::nullopt},
      {"Identifier=a\n", std::nullopt},
      {"", std::nullopt},
      {"TeamIdentifier=A\xff" "B\n", "A\xef\xbf\xbd" "B"},
  };
  for (const Case& c : cases) EXPECT_EQ(teamIdentifierInDetails(c.details), c.team) << c.details;
}

}  // namespace
}  // namespace mosslark::relay
