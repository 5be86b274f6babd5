// The character rule of version texts: every user-perceived character (an
// extended grapheme cluster, UAX #29) is either numeric (its first code point
// has a Unicode Numeric_Type of Decimal, Digit or Numeric) or exactly the
// single code point ".". Decided with ICU. Thread-safe.
#pragma once

#include <string_view>

namespace mosslark {

// True when every character of the UTF-8 text `text` obeys the rule; the empty
// text passes. Ill-formed UTF-8 never passes.
bool isNumericOrDotText(std::string_view text);

}  // namespace mosslark
