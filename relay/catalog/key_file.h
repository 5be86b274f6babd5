// KeyFile: the "[Group]" / "Key=Value" text format of freedesktop.org desktop
// entries and icon-theme indexes (also used by .flatpak-info and toolkit
// settings). Lenient: lines that are neither a group header, a key-value pair,
// a comment nor blank are ignored; a key that repeats in a group keeps its
// first value. A parsed KeyFile is an immutable value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mosslark::relay {

class KeyFile {
 public:
  static KeyFile parse(std::string_view text);

  bool hasGroup(std::string_view group) const;
  // The raw value (escapes not yet decoded), or none.
  std::optional<std::string> raw(std::string_view group, std::string_view key) const;
  // The value with its escapes (\s \n \t \r \\) decoded, or none.
  std::optional<std::string> string(std::string_view group, std::string_view key) const;
  // True only for the value "true".
  bool boolean(std::string_view group, std::string_view key) const;
  // `key[<locale>]` for the best match of a POSIX locale name such as
  // "de_CH.UTF-8@euro" (lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER,
  // lang), else the plain key; decoded. None when neither exists.
  std::optional<std::string> localeString(std::string_view group, std::string_view key,
                                          std::string_view locale) const;
  // The elements of a list value separated by `separator` (";" or ","), each
  // decoded; empty elements dropped.
  std::vector<std::string> list(std::string_view group, std::string_view key, char separator = ';') const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> groups_;
};

// Decodes the escapes of a key-file string value.
std::string unescapeKeyFileValue(std::string_view raw);

}  // namespace mosslark::relay
