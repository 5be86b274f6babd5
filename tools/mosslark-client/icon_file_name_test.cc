#include "tools/mosslark-client/icon_file_name.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

TEST(IconFileNameTest, NamesStayInsideTheDirectoryAndVisible) {
  struct Case {
    std::string bundleId;
    std::string name;
  } cases[] = {
      {"org.gnome.TextEditor", "org.gnome.TextEditor.png"},
      {"../../etc/passwd", "_._.._etc_passwd.png"},
      {"/etc/cron.d/x", "_etc_cron.d_x.png"},
      {".hidden", "_hidden.png"},
      {"..", "_..png"},
      {"", "_.png"},
      {"a\\b", "a_b.png"},
      {"line\nfeed\x1b\x7f", "line_feed__.png"},
      {"c1\xc2\x9b" "x", "c1_x.png"},
      {"caf\xc3\xa9", "caf\xc3\xa9.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iconFileName(c.bundleId), c.name) << c.bundleId;
  }
}

TEST(IconFileNameTest, LongIdentifiersAreCutOnACharacterBoundary) {
  std::string id = std::string(199, 'a') + "\xc3\xa9\xc3\xa9";
  std::string name = iconFileName(id);
  EXPECT_EQ(name, std::string(199, 'a') + ".png");
  EXPECT_LE(iconFileName(std::string(1000, 'x')).size(), 204u);
}

TEST(IconFileNameTest, EachIdentifierKeepsOneNameAndCollisionsGetANumber) {
  IconFileNames names;
  EXPECT_EQ(names.nameFor("a/b"), "a_b.png");
  EXPECT_EQ(names.nameFor("a_b"), "a_b-2.png");
  EXPECT_EQ(names.nameFor("a\\b"), "a_b-3.png");
  EXPECT_EQ(names.nameFor("a/b"), "a_b.png");
  EXPECT_EQ(names.nameFor("a_b"), "a_b-2.png");
}

}  // namespace
}  // namespace mosslark::client
