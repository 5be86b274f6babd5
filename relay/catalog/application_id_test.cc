#include "relay/catalog/application_id.h"

#include <gtest/gtest.h>

namespace mosslark::relay {
namespace {

TEST(ApplicationIdTest, ReadsSystemdAppUnitsFromCgroups) {
  struct Case {
    std::string cgroup;
    std::vector<std::string> ids;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox\\x2desr-4711.scope\n",
       {"firefox-esr", "gnome-firefox-esr"}},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.konsole-1234.scope\n",
       {"org.kde.konsole"}},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Evince@42.service\n",
       {"org.gnome.Evince", "gnome-org.gnome.Evince"}},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Editor.service\n",
       {"org.example.Editor"}},
      // An inner cgroup below the unit.
      {"0::/user.slice/user@1000.service/app.slice/app-flatpak-org.gnome.Maps-99.scope/inner\n",
       {"org.gnome.Maps", "flatpak-org.gnome.Maps"}},
      // A launcher that did not escape the dash of the ID.
      {"0::/app.slice/app-gnome-google-chrome-77.scope\n", {"google-chrome", "gnome-google-chrome", "chrome"}},
      // cgroup v1 lines: the name=systemd hierarchy carries the unit.
      {"12:cpu:/\n1:name=systemd:/user.slice/app.slice/app-gedit-5.scope\n", {"gedit"}},
      // D-Bus activation.
      {"0::/user.slice/user@1000.service/app.slice/dbus-:1.14-org.gnome.Nautilus@0.service\n",
       {"org.gnome.Nautilus"}},
      {"0::/user.slice/user@1000.service/app.slice/dbus-:1.2-my\\x2dapp@1.service\n", {"my-app"}},
      {"0::/user.slice/user@1000.service/dbus-broker.service\n", {}},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", {}},
      {"0::/system.slice/ssh.service\n", {}},
      {"0::/user.slice/user@1000.service/app.slice/app-1234.scope\n", {}},
      {"0::/user.slice/user@1000.service/app.slice\n", {}},
      {"garbage without colons", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(applicationIdsFromCgroup(c.cgroup), c.ids) << c.cgroup;
}

TEST(ApplicationIdTest, UnescapesUnitNames) {
  EXPECT_EQ(unescapeUnitName("a\\x2db\\x2Fc"), "a-b/c");
  EXPECT_EQ(unescapeUnitName("trailing\\x2"), "trailing\\x2");
  EXPECT_EQ(unescapeUnitName("\\xzz"), "\\xzz");
  // An ID that unescapes to a path separator is no ID.
  EXPECT_EQ(applicationIdsFromCgroup("0::/app-..\\x2f..\\x2fetc-1.scope"), std::vector<std::string>{});
}

TEST(ApplicationIdTest, ReadsSnapUnits) {
  struct Case {
    std::string cgroup;
    std::optional<std::string> id;
  } cases[] = {
      {"0::/user.slice/user@1000.service/app.slice/snap.firefox.firefox-0c1a4f6e-5d7b-4c3a-9b8e-1f2a3b4c5d6e.scope",
       "firefox_firefox"},
      {"0::/user.slice/snap.spotify.spotify.0c1a4f6e-5d7b-4c3a-9b8e-1f2a3b4c5d6e.scope", "spotify_spotify"},
      {"0::/system.slice/snap.lxd.daemon.service", "lxd_daemon"},
      {"0::/user.slice/snap.broken.scope", std::nullopt},
      {"0::/user.slice/session-2.scope", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(snapIdFromCgroup(c.cgroup), c.id) << c.cgroup;
}

TEST(ApplicationIdTest, ReadsFlatpakInfoAndEnvironment) {
  EXPECT_EQ(flatpakIdFromInfo("[Application]\nname=org.gnome.Maps\nruntime=runtime/org.gnome.Platform\n"),
            "org.gnome.Maps");
  EXPECT_EQ(flatpakIdFromInfo("[Runtime]\nname=org.gnome.Platform\n"), std::nullopt);
  EXPECT_EQ(flatpakIdFromInfo("[Application]\nname=../evil\n"), std::nullopt);

  using namespace std::string_literals;
  std::string environ = "HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE_PID=42\0GIO_LAUNCHED_DESKTOP_FILE=/a/b.desktop\0"s;
  EXPECT_EQ(environmentValue(environ, "GIO_LAUNCHED_DESKTOP_FILE"), "/a/b.desktop");
  EXPECT_EQ(environmentValue(environ, "GIO_LAUNCHED_DESKTOP_FILE_PID"), "42");
  EXPECT_EQ(environmentValue(environ, "HOME"), "/root");
  EXPECT_EQ(environmentValue(environ, "GIO"), std::nullopt);
  EXPECT_EQ(environmentValue("", "HOME"), std::nullopt);
}

}  // namespace
}  // namespace mosslark::relay
