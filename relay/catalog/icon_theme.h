// Finding an app's icon file as the freedesktop.org icon theme standard
// says: the current theme, the themes it inherits from, hicolor, then the
// plain files in the base directories (pixmaps among them). For the catalog's
// 64 x 64 pixels a theme's 64 px icon is preferred, then a scalable one, then
// the nearest larger size, then the nearest smaller. PNG, SVG and XPM files
// count. hicolor's standard application directories are searched even where
// no base directory holds its index.theme. An IconLookup reads the theme
// indexes it needs once and keeps them; one instance serves one catalog on
// one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/catalog/desktop_environment.h"

namespace mosslark::relay {

inline constexpr int kIconPixels = 64;

class IconLookup {
 public:
  // `baseDirs` in order of precedence; `themeName` the user's icon theme.
  IconLookup(std::vector<std::string> baseDirs, std::string themeName);

  // The file for a desktop entry's Icon value: an absolute path is used as it
  // is (when it is a regular file); a name is looked up in the themes. A name
  // written with a .png, .svg or .xpm extension is looked up without it.
  std::optional<std::string> find(std::string_view icon);

 private:
  struct Directory {
    std::string name;
    int size = 0;
    int scale = 1;
    std::string type = "Threshold";
    int minSize = 0;
    int maxSize = 0;
    int threshold = 2;
  };
  struct Theme {
    std::vector<Directory> directories;
    std::vector<std::string> parents;
  };

  const Theme* theme(const std::string& name);
  // hicolor's standard application directories, for when no base directory
  // holds its index.theme.
  static Theme standardHicolorTheme();
  std::optional<std::string> findInTheme(const std::string& themeName, const std::string& iconName);

  std::vector<std::string> baseDirs_;
  std::string themeName_;
  std::map<std::string, std::optional<Theme>> themes_;
};

// Base directories for icons: $HOME/.icons, each data directory's "icons",
// then /usr/share/pixmaps.
std::vector<std::string> iconBaseDirs(const DesktopEnvironment& environment);

// The user's icon theme from the toolkit settings under the config home
// (gtk-4.0 and gtk-3.0 settings.ini, KDE's kdeglobals); "hicolor" when none
// names one.
std::string currentIconTheme(const DesktopEnvironment& environment);

}  // namespace mosslark::relay
