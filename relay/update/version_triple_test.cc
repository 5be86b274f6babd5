/*
 * Checks versionTriple twice over: first the numbers read from a text, then the order those
 * numbers give to two texts.
 */
#include "relay/update/version_triple.h"

#include <gtest/gtest.h>

#include <string>

namespace mosslark::relay {
namespace {

// The rows with 19-digit numbers sit on the edge of int64_t: the largest value is kept, one more
// counts as 0, and the part after it is still read.
TEST(VersionTriple, ReadsUpToThreeDecimalParts) {
  struct Case {
    std::string text;
    VersionTriple expected;
  } cases[] = {
      {"1.2.0", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"2", {2, 0, 0}},
      {"1..3", {1, 3, 0}},
      {".5", {5, 0, 0}},
      {"007.08.9", {7, 8, 9}},
      {"1.2.3.9", {1, 2, 3}},
      {"1.99999999999999999999.3", {1, 0, 3}},
      {"9223372036854775807.1", {9223372036854775807, 1, 0}},
      {"9223372036854775808.1", {0, 1, 0}},
      {"\xd9\xa1.2", {0, 2, 0}},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
      {"1.x.3", {1, 0, 3}},
      {"...", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(versionTriple(c.text), c.expected) << "version \"" << c.text << "\"";
}

// 1.10.0 beats 1.9.0 because 10 > 9, though a text comparison says otherwise. Equal triples are
// not newer.
TEST(VersionTriple, OrdersNumericallyPartByPart) {
  struct Case {
    std::string offered, current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.0", true},  {"2", "1.9.9", true},      {"1.2.0", "1.2.0", false},
      {"01.2.0", "1.2.0", false}, {"1.2.3.9", "1.2.3", false}, {"", "0", false},
      {"1.3", "1.2.99", true},    {"1.2.1", "1.2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versionTriple(c.offered) > versionTriple(c.current), c.newer) << c.offered << " vs " << c.current;
  }
}

}  // namespace
}  // namespace mosslark::relay
