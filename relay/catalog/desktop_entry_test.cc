/*
 * Checks the parsing of desktop entries, the choice of regular apps, the program taken from an
 * Exec value and the KeyFile decoding beneath them. The tests feed text straight in, so no files
 * are read. Several are tables of cases that print the failing input with the mismatch.
 */
#include "relay/catalog/desktop_entry.h"

#include <gtest/gtest.h>

#include "relay/catalog/key_file.h"

namespace mosslark::relay {
namespace {

// The second group repeats Name and Exec with other values, so a parser that ran the groups
// together could be noticed.
constexpr std::string_view kEntry =
    "# A comment before the group\n"
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Text Editor\n"
    "Name[de]=Texteditor\n"
    "Name[de_CH]=Texteditor (Schweiz)\n"
    "Name[sr@latin]=Uređivač\n"
    "Name[sr]=Уређивач\n"
    "Icon=org.example.Editor\n"
    "Exec=\"/opt/Example Apps/editor\" --new-window %U\n"
    "TryExec=example-editor\n"
    "Terminal=false\n"
    "\n"
    "[Desktop Action new]\n"
    "Name=Ignored\n"
    "Exec=other\n";

TEST(DesktopEntryTest, ReadsTheDesktopEntryGroup) {
  std::optional<DesktopEntry> entry = parseDesktopEntry(kEntry, "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "Text Editor");
  EXPECT_EQ(entry->icon, "org.example.Editor");
  EXPECT_EQ(entry->exec, "/opt/Example Apps/editor");
  EXPECT_EQ(entry->tryExec, "example-editor");
  EXPECT_TRUE(isRegularApp(*entry));
}

// The encoding plays no part in the match. With language, country and modifier, the closest key
// wins: de_CH finds its own name, de_DE falls back to de, and sr_RS with the latin modifier takes
// sr@latin rather than sr. A locale without a matching key gets the plain Name.
TEST(DesktopEntryTest, LocalizesTheNameForTheLocale) {
  struct Case {
    std::string locale;
    std::string name;
  } cases[] = {
      {"de_DE.UTF-8", "Texteditor"},
      {"de_CH.UTF-8", "Texteditor (Schweiz)"},
      {"de", "Texteditor"},
      {"sr_RS.UTF-8@latin", "Uređivač"},
      {"sr_RS", "Уређивач"},
      {"fr_FR.UTF-8", "Text Editor"},
      {"C.UTF-8", "Text Editor"},
      {"POSIX", "Text Editor"},
      {"", "Text Editor"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDesktopEntry(kEntry, c.locale)->name, c.name) << c.locale;
}

// NoDisplay, Hidden and Terminal each rule an app out on their own, and an entry without a Type is
// not an application.
TEST(DesktopEntryTest, DecidesWhichEntriesAreRegularApps) {
  struct Case {
    std::string lines;
    bool regular;
  } cases[] = {
      {"Type=Application\n", true},
      {"Type=Application\nNoDisplay=false\nHidden=false\nTerminal=false\n", true},
      {"Type=Application\nNoDisplay=true\n", false},
      {"Type=Application\nHidden=true\n", false},
      {"Type=Application\nTerminal=true\n", false},
      {"Type=Link\nURL=https://example.org\n", false},
      {"Type=Directory\n", false},
      {"Name=No type\n", false},
  };
  for (const Case& c : cases) {
    std::optional<DesktopEntry> entry = parseDesktopEntry("[Desktop Entry]\nName=X\n" + c.lines, "");
    ASSERT_TRUE(entry) << c.lines;
    EXPECT_EQ(isRegularApp(*entry), c.regular) << c.lines;
  }
}

TEST(DesktopEntryTest, MalformedTextIsNoEntryOrIgnoredLines) {
  EXPECT_FALSE(parseDesktopEntry("", ""));
  EXPECT_FALSE(parseDesktopEntry("Type=Application\nName=No group\n", ""));
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry\nType=Application\n", ""));
  // The length is given because the text starts with a NUL, at which a plain literal would end.
  EXPECT_FALSE(parseDesktopEntry(std::string("\0\xff\xfe[\x01", 5), ""));
  // Junk lines and a line without a key are passed over and parsing goes on. Of two equal keys the
  // first counts, and an empty Icon reads as none.
  std::optional<DesktopEntry> entry =
      parseDesktopEntry("[Desktop Entry]\nthis line is junk\n=no key\nType=Application\nName=First\nName=Second\n"
                        "Icon=\n",
                        "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "First");
  EXPECT_FALSE(entry->icon);
  EXPECT_TRUE(isRegularApp(*entry));
}

// Field codes and options after the first word are dropped. Inside quotes, blanks belong to the
// program and a backslash protects a quote; a quoted value that is empty or never closed gives
// none.
TEST(DesktopEntryTest, FindsTheProgramOfAnExecLine) {
  struct Case {
    std::string exec;
    std::optional<std::string> program;
  } cases[] = {
      {"firefox %u", "firefox"},
      {"/usr/bin/gedit", "/usr/bin/gedit"},
      {"  \tgimp-2.10 %U", "gimp-2.10"},
      {"\"/opt/My App/run\" --flag", "/opt/My App/run"},
      {"\"/opt/quote\\\"d/app\"", "/opt/quote\"d/app"},
      {"\"/opt/unterminated", std::nullopt},
      {"\"\" x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(execProgram(c.exec), c.program) << c.exec;
}

TEST(KeyFileTest, DecodesEscapesAndLists) {
  KeyFile file = KeyFile::parse("[G]\nText=a\\sb\\nc\\td\\\\e\\q\nList=one;two\\;half;;three;\nCommas=a, b ,c\n");
  // The known escapes turn into a space, a newline, a tab and a backslash; the unknown one keeps
  // its backslash.
  EXPECT_EQ(file.string("G", "Text"), "a b\nc\td\\e\\q");
  // An escaped separator stays in its element, and empty elements are dropped, including the one
  // after the last semicolon.
  EXPECT_EQ(file.list("G", "List"), (std::vector<std::string>{"one", "two;half", "three"}));
  EXPECT_EQ(file.list("G", "Commas", ','), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(file.raw("G", "Missing"));
  EXPECT_FALSE(file.raw("Missing", "Text"));
}

}  // namespace
}  // namespace mosslark::relay
