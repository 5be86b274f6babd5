#include "relay/catalog/icon_theme.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace mosslark::relay {
namespace {

using mosslark::testing::TempDir;
using mosslark::testing::writeFile;

// Two base directories with a user theme that inherits from a middle theme,
// and hicolor, as an installed desktop has them.
class IconThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeIndex(first_ / "hicolor",
               "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps,48x48/apps,64x64/apps,128x128/apps,"
               "256x256/apps,scalable/apps,32x32@2/apps\n"
               "[16x16/apps]\nSize=16\nType=Threshold\n"
               "[48x48/apps]\nSize=48\nType=Fixed\n"
               "[64x64/apps]\nSize=64\nType=Fixed\n"
               "[128x128/apps]\nSize=128\nType=Fixed\n"
               "[256x256/apps]\nSize=256\nType=Fixed\n"
               "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n"
               "[32x32@2/apps]\nSize=32\nScale=2\nType=Fixed\n");
    writeIndex(first_ / "Middle", "[Icon Theme]\nName=Middle\nInherits=Middle\nDirectories=48x48/apps\n"
                                  "[48x48/apps]\nSize=48\nType=Fixed\n");
    writeIndex(first_ / "User", "[Icon Theme]\nName=User\nInherits=Middle,hicolor\nDirectories=apps/64\n"
                                "[apps/64]\nSize=64\nType=Fixed\n");
  }

  void writeIndex(const std::string& themeDir, const std::string& text) {
    std::filesystem::create_directories(themeDir);
    writeFile(themeDir + "/index.theme", text);
  }
  void icon(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, "icon");
  }
  IconLookup lookup(const std::string& theme = "User") { return IconLookup({first_.path(), second_.path()}, theme); }

  TempDir first_;
  TempDir second_;
};

TEST_F(IconThemeTest, Prefers64PixelsThenScalableThenTheNearestLargerSize) {
  icon(first_ / "hicolor/16x16/apps/a.png");
  icon(first_ / "hicolor/48x48/apps/a.png");
  icon(first_ / "hicolor/256x256/apps/a.png");
  EXPECT_EQ(lookup().find("a"), first_ / "hicolor/256x256/apps/a.png");
  icon(first_ / "hicolor/128x128/apps/a.png");
  EXPECT_EQ(lookup().find("a"), first_ / "hicolor/128x128/apps/a.png");
  icon(first_ / "hicolor/scalable/apps/a.svg");
  EXPECT_EQ(lookup().find("a"), first_ / "hicolor/scalable/apps/a.svg");
  icon(second_ / "hicolor/64x64/apps/a.png");  // a theme directory spread over base directories
  EXPECT_EQ(lookup().find("a"), second_ / "hicolor/64x64/apps/a.png");
}

TEST_F(IconThemeTest, SmallerSizesAndDoubleScaleCountWhenNothingBetterExists) {
  icon(first_ / "hicolor/16x16/apps/b.png");
  icon(first_ / "hicolor/48x48/apps/b.png");
  EXPECT_EQ(lookup().find("b"), first_ / "hicolor/48x48/apps/b.png");
  icon(first_ / "hicolor/32x32@2/apps/b.png");  // 64 pixels
  EXPECT_EQ(lookup().find("b"), first_ / "hicolor/32x32@2/apps/b.png");
}

TEST_F(IconThemeTest, SearchesTheThemeThenItsParentsThenHicolorThenPlainFiles) {
  icon(second_ / "d.xpm");
  EXPECT_EQ(lookup().find("d"), second_ / "d.xpm");
  icon(first_ / "hicolor/64x64/apps/d.png");
  EXPECT_EQ(lookup().find("d"), first_ / "hicolor/64x64/apps/d.png");
  icon(first_ / "Middle/48x48/apps/d.svg");  // a parent's worse size beats hicolor's exact size
  EXPECT_EQ(lookup().find("d"), first_ / "Middle/48x48/apps/d.svg");
  icon(first_ / "User/apps/64/d.png");
  EXPECT_EQ(lookup().find("d"), first_ / "User/apps/64/d.png");
  // An unknown current theme falls back to hicolor.
  EXPECT_EQ(lookup("Missing").find("d"), first_ / "hicolor/64x64/apps/d.png");
}

// A flatpak export or a private prefix ships icons in hicolor's directories
// without the theme's index: its standard directories are searched all the same.
TEST_F(IconThemeTest, HicolorWithoutAnIndexUsesItsStandardDirectories) {
  IconLookup withoutIndex({second_.path()}, "User");
  icon(second_ / "hicolor/16x16/apps/g.png");
  EXPECT_EQ(withoutIndex.find("g"), second_ / "hicolor/16x16/apps/g.png");
  icon(second_ / "hicolor/512x512/apps/g.png");
  EXPECT_EQ(IconLookup({second_.path()}, "User").find("g"), second_ / "hicolor/512x512/apps/g.png");
  icon(second_ / "hicolor/scalable/apps/g.svg");
  EXPECT_EQ(IconLookup({second_.path()}, "User").find("g"), second_ / "hicolor/scalable/apps/g.svg");
  icon(second_ / "hicolor/32x32@2/apps/g.png");
  EXPECT_EQ(IconLookup({second_.path()}, "User").find("g"), second_ / "hicolor/32x32@2/apps/g.png");
  icon(second_ / "hicolor/64x64/apps/g.png");
  EXPECT_EQ(IconLookup({second_.path()}, "hicolor").find("g"), second_ / "hicolor/64x64/apps/g.png");
  // Only hicolor has a standard layout: another theme needs its index.
  icon(second_ / "Other/64x64/apps/h.png");
  EXPECT_EQ(IconLookup({second_.path()}, "Other").find("h"), std::nullopt);
}

TEST_F(IconThemeTest, AbsolutePathsExtensionsAndBadNames) {
  icon(first_ / "hicolor/64x64/apps/e.png");
  icon(second_ / "custom/icon.svg");
  EXPECT_EQ(lookup().find(second_ / "custom/icon.svg"), second_ / "custom/icon.svg");
  EXPECT_EQ(lookup().find(second_ / "custom/missing.svg"), std::nullopt);
  EXPECT_EQ(lookup().find(second_.path()), std::nullopt);  // a directory
  EXPECT_EQ(lookup().find("e.png"), first_ / "hicolor/64x64/apps/e.png");
  EXPECT_EQ(lookup().find("e.svg"), first_ / "hicolor/64x64/apps/e.png");
  for (const char* bad : {"", ".", "..", "../hicolor/64x64/apps/e", "sub/e", "missing"}) {
    EXPECT_EQ(lookup().find(bad), std::nullopt) << bad;
  }
  icon(first_ / "hicolor/64x64/apps/f.jpg");  // not a format icons come in
  EXPECT_EQ(lookup().find("f"), std::nullopt);
}

TEST_F(IconThemeTest, ReadsTheCurrentThemeFromToolkitSettings) {
  DesktopEnvironment environment;
  environment.configHome = first_ / "config";
  EXPECT_EQ(currentIconTheme(environment), "hicolor");
  writeFile(first_ / "config/kdeglobals", "[Icons]\nTheme=breeze\n");
  EXPECT_EQ(currentIconTheme(environment), "breeze");
  std::filesystem::create_directories(first_ / "config/gtk-3.0");
  writeFile(first_ / "config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Papirus\n");
  EXPECT_EQ(currentIconTheme(environment), "Papirus");
  writeFile(first_ / "config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=../../etc\n");
  EXPECT_EQ(currentIconTheme(environment), "breeze");
}

}  // namespace
}  // namespace mosslark::relay
