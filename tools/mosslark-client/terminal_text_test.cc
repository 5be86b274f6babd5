#include "tools/mosslark-client/terminal_text.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

TEST(TerminalTextTest, ControlCharactersBecomeVisibleAndTheRestStays) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain \xc3\xa9 text\twith tab", "plain \xc3\xa9 text\twith tab"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleText(c.text), c.shown);
  }
}

TEST(TerminalTextTest, WidthCountsCharactersNotBytes) {
  EXPECT_EQ(displayWidth("Schl\xc3\xa4" "fer"), 8u);
  EXPECT_EQ(displayWidth(""), 0u);
}

}  // namespace
}  // namespace mosslark::client
