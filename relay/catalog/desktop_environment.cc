/*
 * Works out the user's directories, locale and program search path from environment variables.
 * desktopEnvironmentFromProcess() settles the home directory first, since the defaults for data
 * and settings are built on it. The list variables go through absoluteElements(), so relative and
 * empty parts have vanished before a default is considered.
 */
#include "relay/catalog/desktop_environment.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace mosslark::relay {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The absolute elements of a colon-separated list; relative ones are ignored,
// as the XDG base directory standard asks.
std::vector<std::string> absoluteElements(const std::string& list) {
  std::vector<std::string> elements;
  size_t start = 0;
  // The bound is inclusive so that an empty last element, as in "/a:", is handled by the same
  // steps; start then passes the size and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string element = list.substr(start, end - start);
    if (!element.empty() && element.front() == '/') elements.push_back(withoutTrailingSlashes(element));
    start = end + 1;
  }
  return elements;
}

std::string homeDirectory() {
  std::string home = variable("HOME");
  if (!home.empty()) return withoutTrailingSlashes(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // An unknown user gives 0 with a null result, so both are tested. The string returned is a copy,
  // as the found one lies in the local buffer.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_dir;
  return "/";
}

}  // namespace

DesktopEnvironment desktopEnvironmentFromProcess() {
  DesktopEnvironment environment;
  environment.home = homeDirectory();

  std::vector<std::string> dataHome = absoluteElements(variable("XDG_DATA_HOME"));
  // Anything but exactly one absolute element, such as an unset or relative value, leads to the
  // default.
  environment.dataDirs.push_back(dataHome.size() == 1 ? dataHome.front() : environment.home + "/.local/share");
  std::vector<std::string> dataDirs = absoluteElements(variable("XDG_DATA_DIRS"));
  if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
  environment.dataDirs.insert(environment.dataDirs.end(), dataDirs.begin(), dataDirs.end());

  std::vector<std::string> configHome = absoluteElements(variable("XDG_CONFIG_HOME"));
  environment.configHome = configHome.size() == 1 ? configHome.front() : environment.home + "/.config";

  // The first variable that is not empty wins; if none is set, the locale ends up empty.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    environment.locale = variable(name);
    if (!environment.locale.empty()) break;
  }
  environment.searchPath = absoluteElements(variable("PATH"));
  return environment;
}

}  // namespace mosslark::relay
