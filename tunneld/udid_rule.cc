#include "tunneld/udid_rule.h"

#include <memory>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mosslark::tunneld {

namespace {

// Compiled once; an ICU pattern may hand out matchers to several threads at once.
const icu::RegexPattern* udidPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kUdidPattern), 0, where, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
  }();
  return pattern.get();
}

bool isWellFormedUtf8(std::string_view text) {
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

bool isValidUdid(std::string_view udid) {
  // Longer texts cannot match; this also keeps the conversion to ICU's 32-bit
  // lengths in range.
  if (udid.size() > 4096 || !isWellFormedUtf8(udid)) return false;
  const icu::RegexPattern* pattern = udidPattern();
  if (pattern == nullptr) return false;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(udid.data(), static_cast<int32_t>(udid.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return false;
  bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

}  // namespace mosslark::tunneld
