#include "platform/version_text.h"

#include <gtest/gtest.h>

namespace mosslark {
namespace {

struct Case {
  const char* text;
  bool passes;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << '"' << c.text << '"'; }

TEST(VersionTextTest, NumericOrDotRule) {
  const Case cases[] = {
      {"", true},
      {"1.2.0", true},
      {"1..2", true},
      {".", true},
      {"007", true},
      {"\xD9\xA1.\xD9\xA2", true},       // Arabic-Indic digits one and two
      {"\xC2\xB2", true},                // superscript two
      {"\xC2\xBD", true},                // vulgar fraction one half
      {"\xE2\x85\xAB", true},            // Roman numeral twelve (Numeric)
      {"1\xCC\x81", true},               // digit with a combining accent: one cluster, first is numeric
      {"1.3.0-beta", false},
      {"v1.2", false},
      {"1 2", false},
      {".\xCC\x81", false},              // dot with a combining accent is not the single code point
      {"\xEF\xBC\x8E", false},           // fullwidth full stop
      {"1\xFF", false},                  // ill-formed UTF-8
      {"\xC0\xAE", false},               // overlong "."
  };
  for (const Case& c : cases) EXPECT_EQ(isNumericOrDotText(c.text), c.passes) << c;
}

}  // namespace
}  // namespace mosslark
