#include "platform/version_text.h"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mosslark {

namespace {

bool isWellFormedUtf8(std::string_view text) {
  int32_t offset = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (offset < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool isNumeric(UChar32 c) {
  int32_t type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT || type == U_NT_NUMERIC;
}

}  // namespace

bool isNumericOrDotText(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > INT32_MAX || !isWellFormedUtf8(text)) return false;
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !clusters) return false;
  clusters->setText(unicode);
  int32_t start = clusters->first();
  for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
    UChar32 first = unicode.char32At(start);
    bool singleDot = first == U'.' && end - start == 1;
    if (!singleDot && !isNumeric(first)) return false;
  }
  return true;
}

}  // namespace mosslark
