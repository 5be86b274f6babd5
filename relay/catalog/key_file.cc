#include "relay/catalog/key_file.h"

namespace mosslark::relay {

namespace {

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Locale names to try, most specific first.
std::vector<std::string> localeCandidates(std::string_view locale) {
  std::string_view lang = locale, country, modifier;
  if (size_t at = lang.find('@'); at != std::string_view::npos) {
    modifier = lang.substr(at + 1);
    lang = lang.substr(0, at);
  }
  if (size_t dot = lang.find('.'); dot != std::string_view::npos) lang = lang.substr(0, dot);
  if (size_t underscore = lang.find('_'); underscore != std::string_view::npos) {
    country = lang.substr(underscore + 1);
    lang = lang.substr(0, underscore);
  }
  std::vector<std::string> candidates;
  if (lang.empty() || lang == "C" || lang == "POSIX") return candidates;
  if (!country.empty() && !modifier.empty()) {
    candidates.push_back(std::string(lang) + "_" + std::string(country) + "@" + std::string(modifier));
  }
  if (!country.empty()) candidates.push_back(std::string(lang) + "_" + std::string(country));
  if (!modifier.empty()) candidates.push_back(std::string(lang) + "@" + std::string(modifier));
  candidates.emplace_back(lang);
  return candidates;
}

}  // namespace

KeyFile KeyFile::parse(std::string_view text) {
  KeyFile file;
  std::map<std::string, std::string, std::less<>>* current = nullptr;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        current = nullptr;  // a broken header: its keys belong to no group
        continue;
      }
      current = &file.groups_[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    size_t equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) continue;
    current->emplace(std::string(key), std::string(trim(line.substr(equals + 1))));
  }
  return file;
}

bool KeyFile::hasGroup(std::string_view group) const { return groups_.find(group) != groups_.end(); }

std::optional<std::string> KeyFile::raw(std::string_view group, std::string_view key) const {
  auto found = groups_.find(group);
  if (found == groups_.end()) return std::nullopt;
  auto value = found->second.find(key);
  if (value == found->second.end()) return std::nullopt;
  return value->second;
}

std::optional<std::string> KeyFile::string(std::string_view group, std::string_view key) const {
  std::optional<std::string> value = raw(group, key);
  if (!value) return std::nullopt;
  return unescapeKeyFileValue(*value);
}

bool KeyFile::boolean(std::string_view group, std::string_view key) const { return raw(group, key) == "true"; }

std::optional<std::string> KeyFile::localeString(std::string_view group, std::string_view key,
                                                 std::string_view locale) const {
  for (const std::string& candidate : localeCandidates(locale)) {
    std::optional<std::string> value = string(group, std::string(key) + "[" + candidate + "]");
    if (value) return value;
  }
  return string(group, key);
}

std::vector<std::string> KeyFile::list(std::string_view group, std::string_view key, char separator) const {
  std::vector<std::string> elements;
  std::optional<std::string> value = raw(group, key);
  if (!value) return elements;
  std::string element;
  for (size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    if (c == '\\' && i + 1 < value->size() && (*value)[i + 1] == separator) {
      element.push_back(separator);
      ++i;
    } else if (c == separator) {
      if (!element.empty()) elements.push_back(unescapeKeyFileValue(std::string(trim(element))));
      element.clear();
    } else {
      element.push_back(c);
    }
  }
  if (!trim(element).empty()) elements.push_back(unescapeKeyFileValue(std::string(trim(element))));
  return elements;
}

std::string unescapeKeyFileValue(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value.push_back(raw[i]);
      continue;
    }
    char next = raw[++i];
    switch (next) {
      case 's': value.push_back(' '); break;
      case 'n': value.push_back('\n'); break;
      case 't': value.push_back('\t'); break;
      case 'r': value.push_back('\r'); break;
      case '\\': value.push_back('\\'); break;
      default:  // unknown escapes stay as written (Exec quoting needs them)
        value.push_back('\\');
        value.push_back(next);
    }
  }
  return value;
}

}  // namespace mosslark::relay
