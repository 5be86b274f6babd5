/*
 * Checks that the data directories, the settings directory and the locale follow the environment,
 * with the right defaults. Each case sets the variables through ScopedEnvironment, reads the
 * result and has the old values put back before the next case starts. The environment belongs to
 * the whole process, so nothing else may read or change it meanwhile.
 */
#include "relay/catalog/desktop_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace mosslark::relay {
namespace {

// Sets the variables of one case and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  // An unset variable is remembered as none, apart from an empty one, so that the destructor can
  // unset it again. The value is copied before the change because setenv may invalidate what
  // getenv returned.
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The second case drops trailing slashes, relative and empty elements, and passes over two empty
// locale variables to reach LANG. The third shows relative and empty values treated like unset
// ones, with LC_ALL ahead of the rest. In the last, a list with nothing absolute in it gives the
// defaults, and LC_MESSAGES goes before LANG.
TEST(DesktopEnvironmentTest, FollowsTheXdgVariablesWithTheirDefaults) {
  struct Case {
    std::optional<std::string> dataHome, dataDirs, configHome, lcAll, lcMessages, lang;
    std::vector<std::string> expectedDataDirs;
    std::string expectedConfigHome;
    std::string expectedLocale;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}, "/home/u/.config", ""},
      {"/data/home/", "/a:relative:/b/::", "/cfg", "", "", "de_DE.UTF-8",
       {"/data/home", "/a", "/b"}, "/cfg", "de_DE.UTF-8"},
      {"relative", "", "relative", "fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8",
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}, "/home/u/.config", "fr_FR.UTF-8"},
      {std::nullopt, "relative-only", std::nullopt, std::nullopt, "sv_SE", "en_US.UTF-8",
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}, "/home/u/.config", "sv_SE"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment({{"HOME", "/home/u"},
                                   {"XDG_DATA_HOME", c.dataHome},
                                   {"XDG_DATA_DIRS", c.dataDirs},
                                   {"XDG_CONFIG_HOME", c.configHome},
                                   {"LC_ALL", c.lcAll},
                                   {"LC_MESSAGES", c.lcMessages},
                                   {"LANG", c.lang}});
    DesktopEnvironment found = desktopEnvironmentFromProcess();
    std::string shown = c.dataDirs.value_or("(unset)");
    EXPECT_EQ(found.dataDirs, c.expectedDataDirs) << shown;
    EXPECT_EQ(found.configHome, c.expectedConfigHome) << shown;
    EXPECT_EQ(found.locale, c.expectedLocale) << shown;
    EXPECT_EQ(found.home, "/home/u");
  }
}

}  // namespace
}  // namespace mosslark::relay
