/*
 * Turns the text of one desktop entry into plain fields and judges from them whether it is a
 * regular app. parseDesktopEntry() looks values up through KeyFile in a single group and passes
 * Exec on to execProgram(), which keeps just the program. isRegularApp() needs nothing but the
 * parsed fields.
 */
#include "relay/catalog/desktop_entry.h"

#include "relay/catalog/key_file.h"

namespace mosslark::relay {

namespace {
constexpr std::string_view kGroup = "Desktop Entry";
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view locale) {
  KeyFile file = KeyFile::parse(text);
  if (!file.hasGroup(kGroup)) return std::nullopt;
  DesktopEntry entry;
  // A missing Type becomes an empty string, which isRegularApp() turns down.
  entry.type = file.string(kGroup, "Type").value_or("");
  entry.name = file.localeString(kGroup, "Name", locale);
  entry.icon = file.localeString(kGroup, "Icon", locale);
  // An empty Icon counts as absent, whereas an empty Name is kept.
  if (entry.icon && entry.icon->empty()) entry.icon.reset();
  if (std::optional<std::string> exec = file.string(kGroup, "Exec")) entry.exec = execProgram(*exec);
  entry.tryExec = file.string(kGroup, "TryExec");
  if (entry.tryExec && entry.tryExec->empty()) entry.tryExec.reset();
  entry.noDisplay = file.boolean(kGroup, "NoDisplay");
  entry.hidden = file.boolean(kGroup, "Hidden");
  entry.terminal = file.boolean(kGroup, "Terminal");
  return entry;
}

bool isRegularApp(const DesktopEntry& entry) {
  return entry.type == "Application" && !entry.noDisplay && !entry.hidden && !entry.terminal;
}

std::optional<std::string> execProgram(std::string_view exec) {
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  std::string program;
  if (exec[i] != '"') {
    size_t end = exec.find_first_of(" \t", i);
    program = std::string(exec.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    return program;
  }
  for (++i; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '"') return program.empty() ? std::nullopt : std::optional(program);
    // The backslash is dropped and the character after it taken as it stands, so an escaped quote
    // does not end the word.
    if (c == '\\' && i + 1 < exec.size()) c = exec[++i];
    program.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace mosslark::relay
