#include "tools/mosslark-client/posix_regex.h"

namespace mosslark::client {

Result<PosixRegex, Failure> PosixRegex::compile(const std::string& pattern, bool ignoreCase) {
  if (pattern.find('\0') != std::string::npos) return Failure{"the pattern holds a NUL character"};
  auto compiled = std::make_shared<Compiled>();
  int rc = ::regcomp(&compiled->regex, pattern.c_str(), REG_EXTENDED | (ignoreCase ? REG_ICASE : 0));
  if (rc != 0) {
    char text[256];
    ::regerror(rc, &compiled->regex, text, sizeof text);
    return Failure{text};
  }
  compiled->ready = true;
  return PosixRegex(std::move(compiled));
}

bool PosixRegex::search(std::string_view text) const { return find(text, 0).has_value(); }

std::optional<std::pair<size_t, size_t>> PosixRegex::find(std::string_view text, size_t from) const {
  // REG_STARTEND: the range given, NUL bytes and all, without a copy; the
  // offsets found are those of `text`.
  regmatch_t range[1];
  range[0].rm_so = static_cast<regoff_t>(from);
  range[0].rm_eo = static_cast<regoff_t>(text.size());
  const int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
  if (::regexec(&compiled_->regex, text.data(), 1, range, flags) != 0 || range[0].rm_so < 0) return std::nullopt;
  return std::pair<size_t, size_t>{static_cast<size_t>(range[0].rm_so), static_cast<size_t>(range[0].rm_eo)};
}

}  // namespace mosslark::client
