#include "relay/catalog/application_id.h"

#include "relay/catalog/key_file.h"

namespace mosslark::relay {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The unit names in a cgroup text: the path components of every line, the
// innermost first.
std::vector<std::string_view> cgroupComponents(std::string_view cgroupText) {
  std::vector<std::string_view> components;
  for (std::string_view line : split(cgroupText, '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::vector<std::string_view> parts = split(line.substr(second + 1), '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) components.push_back(*it);
    }
  }
  return components;
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

}  // namespace

std::string unescapeUnitName(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hexValue(name[i + 2]) >= 0 &&
        hexValue(name[i + 3]) >= 0) {
      text.push_back(static_cast<char>(hexValue(name[i + 2]) * 16 + hexValue(name[i + 3])));
      i += 3;
    } else {
      text.push_back(name[i]);
    }
  }
  return text;
}

std::vector<std::string> applicationIdsFromCgroup(std::string_view cgroupText) {
  std::vector<std::string> ids;
  for (std::string_view unit : cgroupComponents(cgroupText)) {
    // A D-Bus activated app: dbus-:<bus address>-<ID>@<n>.service.
    if (startsWith(unit, "dbus-:") && endsWith(unit, ".service")) {
      std::string_view body = unit.substr(6, unit.size() - 6 - 8);
      body = body.substr(0, body.find('@'));
      size_t dash = body.find('-');
      if (dash == std::string_view::npos) continue;
      std::string id = unescapeUnitName(body.substr(dash + 1));
      if (!id.empty() && id.find('\0') == std::string::npos && id.find('/') == std::string::npos) {
        ids.push_back(id);
        return ids;
      }
      continue;
    }
    if (!startsWith(unit, "app-")) continue;
    std::string_view body = unit.substr(4);
    std::vector<std::string_view> words;
    if (endsWith(body, ".service")) {
      body.remove_suffix(8);
      body = body.substr(0, body.find('@'));
      words = split(body, '-');
    } else if (endsWith(body, ".scope")) {
      body.remove_suffix(6);
      words = split(body, '-');
      words.pop_back();  // the random part
    } else {
      continue;
    }
    // Readings: launcher + ID (the usual form), ID alone, then longer prefixes.
    std::vector<size_t> starts;
    if (words.size() > 1) starts.push_back(1);
    starts.push_back(0);
    for (size_t k = 2; k < words.size(); ++k) starts.push_back(k);
    for (size_t start : starts) {
      std::string joined;
      for (size_t i = start; i < words.size(); ++i) {
        if (i > start) joined.push_back('-');
        joined.append(words[i]);
      }
      std::string id = unescapeUnitName(joined);
      if (!id.empty() && id.find('\0') == std::string::npos && id.find('/') == std::string::npos) ids.push_back(id);
    }
    if (!ids.empty()) return ids;
  }
  return ids;
}

std::optional<std::string> snapIdFromCgroup(std::string_view cgroupText) {
  for (std::string_view unit : cgroupComponents(cgroupText)) {
    if (!startsWith(unit, "snap.")) continue;
    std::string_view body = unit.substr(5);
    if (endsWith(body, ".scope")) {
      body.remove_suffix(6);
    } else if (endsWith(body, ".service")) {
      body.remove_suffix(8);
    } else {
      continue;
    }
    std::vector<std::string_view> parts = split(body, '.');
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) continue;
    std::string_view app = parts[1];
    // Newer snapd names scopes snap.<snap>.<app>-<uuid>.scope.
    if (app.size() > 37 && app[app.size() - 37] == '-' && isUuid(app.substr(app.size() - 36))) {
      app.remove_suffix(37);
    }
    return std::string(parts[0]) + "_" + std::string(app);
  }
  return std::nullopt;
}

std::optional<std::string> flatpakIdFromInfo(std::string_view infoText) {
  std::optional<std::string> name = KeyFile::parse(infoText).string("Application", "name");
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return name;
}

std::optional<std::string> environmentValue(std::string_view environ, std::string_view name) {
  for (std::string_view variable : split(environ, '\0')) {
    if (variable.size() > name.size() && startsWith(variable, name) && variable[name.size()] == '=') {
      return std::string(variable.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace mosslark::relay
