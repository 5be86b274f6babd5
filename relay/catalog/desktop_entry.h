// DesktopEntry: what the catalog needs from one freedesktop.org desktop entry
// file (the [Desktop Entry] group), and which entries are regular apps: the
// ones a dock or task bar shows. Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mosslark::relay {

// Desktop entry files larger than this are not read.
inline constexpr size_t kDesktopEntryLimit = 256 * 1024;

struct DesktopEntry {
  std::string type;                    // "Application", "Link", "Directory", ...
  std::optional<std::string> name;     // Name, localized for the locale given
  std::optional<std::string> icon;     // Icon: a theme icon name or an absolute path
  std::optional<std::string> exec;     // Exec program: the first word, unquoted
  std::optional<std::string> tryExec;  // TryExec
  bool noDisplay = false;
  bool hidden = false;
  bool terminal = false;
};

// None when the text has no [Desktop Entry] group.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view locale);

// Type=Application, neither NoDisplay nor Hidden, not run in a terminal.
bool isRegularApp(const DesktopEntry& entry);

// The program of an Exec value: its first word with the quoting rules of
// freedesktop.org desktop entries undone; none for an empty or unterminated
// value.
std::optional<std::string> execProgram(std::string_view exec);

}  // namespace mosslark::relay
