#include "tunneld/udid_rule.h"

#include <gtest/gtest.h>
#include <string>

namespace mosslark::tunneld {
namespace {

TEST(UdidRuleTest, AcceptsHexDigitsAndHyphensOnlyFromEightToSixtyFour) {
  struct Case {
    std::string udid;
    bool valid;
  } cases[] = {
      {"ABCDEF12", true},
      {std::string(64, 'f'), true},
      {"abcdef0123456789", true},
      {"00008101-001E30590C08001E", true},  // 25 characters, hyphen after the eighth
      {"--------", true},
      {"ABCDEF1", false},
      {std::string(65, 'A'), false},
      {"", false},
      {"ABCDEF12 ", false},
      {" ABCDEF12", false},
      {"ABCD:EF12", false},
      {"ABCDEFG1", false},
      {"ABCDEF12\nABCDEF12", false},
      {std::string("ABCD\0EF12", 9), false},
      {"ＡＢＣＤＥＦ１２", false},  // full-width digits are not hexadecimal digits
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", false},
      // ICU's $ without flags also matches before a line terminator that ends
      // the input; the rule is kept as ICU reads it.
      {"ABCDEF12\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUdid(c.udid), c.valid) << "[" << c.udid << "]";
}

}  // namespace
}  // namespace mosslark::tunneld
