/*
 * Checks escaping, column counts and cutting against literal UTF-8 bytes, with expected results
 * written out by hand.
 */
#include "tools/mosslark-client/terminal_text.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

// The nul case passes its length, 8, because a plain literal would end at the zero byte. The csi
// literal is split after \x9b so that the digit 2 is not read as part of the hex escape.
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

// Covers the widths 0, 1 and 2 and a byte that starts no sequence. The first literal is split
// because f and e are hex digits too.
TEST(TerminalTextTest, WidthCountsTerminalColumns) {
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"Schl\xc3\xa4" "fer", 8},
      {"", 0},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6},        // 日本語
      {"e\xcc\x81", 1},                                     // e and a combining acute accent
      {"\xf0\x9f\x90\x9f fish", 7},                          // 🐟 fish
      {"\xef\xbc\xa1", 2},                                  // a full-width A
      {"\xff bad", 5},                                       // a stray byte counts one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  }
}

TEST(TerminalTextTest, FittingCutsAtColumnsWithAnEllipsisAndPads) {
  EXPECT_EQ(fitToWidth("backupd", 7), "backupd");
  EXPECT_EQ(fitToWidth("backupd", 5), "back\u2026");
  // The second character would need columns 3 and 4, but the fourth is kept for the ellipsis, so
  // the result takes 3 columns.
  EXPECT_EQ(fitToWidth("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4), "\xe6\x97\xa5\u2026");
  EXPECT_EQ(padToWidth("\xe6\x97\xa5", 4), "\xe6\x97\xa5  ");
  EXPECT_EQ(padToWidth("abcdef", 3), "ab\u2026");
}

}  // namespace
}  // namespace mosslark::client
