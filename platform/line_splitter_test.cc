#include "platform/line_splitter.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mosslark {
namespace {

using Status = LineSplitter::Status;

// Every piece the splitter hands out for `input`, fed in chunks of `chunk`
// bytes, as "line:TEXT" or "long:TEXT".
std::vector<std::string> pieces(const std::string& input, size_t chunk, size_t bound) {
  LineSplitter splitter;
  std::vector<std::string> out;
  auto drain = [&] {
    while (true) {
      LineSplitter::Piece piece = splitter.next(bound);
      if (piece.status == Status::kIncomplete) return;
      out.push_back((piece.status == Status::kLine ? "line:" : "long:") + std::string(piece.text));
    }
  };
  for (size_t at = 0; at < input.size(); at += chunk) {
    const size_t size = std::min(chunk, input.size() - at);
    if (at % 2 == 0) {
      splitter.append(std::string_view(input).substr(at, size));
    } else {
      char* room = splitter.prepare(size + 7);  // more room than is filled
      std::memcpy(room, input.data() + at, size);
      splitter.commit(size);
    }
    drain();
  }
  if (std::string rest = splitter.takeRest(); !rest.empty()) out.push_back("rest:" + rest);
  return out;
}

TEST(LineSplitterTest, SplitsLinesAndCutsThoseOverTheBound) {
  struct Case {
    std::string input;
    size_t bound;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a\nbc\n\nd", 4, {"line:a", "line:bc", "line:", "rest:d"}},
      {"abcd\n", 4, {"line:abcd"}},
      {"abcde\nf\n", 4, {"long:abcd", "line:e", "line:f"}},
      {"abcdefghij", 4, {"long:abcd", "long:efgh", "rest:ij"}},
      {"", 4, {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, c.input.size() + 1}) {
      EXPECT_EQ(pieces(c.input, chunk, c.bound), c.expected) << c.input << " in chunks of " << chunk;
    }
  }
}

TEST(LineSplitterTest, TellsWhetherALineIsWaitingAndHowLongTheNextIs) {
  LineSplitter splitter;
  splitter.append("abcdef");
  EXPECT_FALSE(splitter.hasLine());
  EXPECT_TRUE(splitter.nextLineLongerThan(5));
  EXPECT_FALSE(splitter.nextLineLongerThan(6));
  EXPECT_EQ(splitter.next(10).status, Status::kIncomplete);
  splitter.append("\nxy");
  EXPECT_TRUE(splitter.hasLine());
  LineSplitter::Piece line = splitter.next(10);
  EXPECT_EQ(line.status, Status::kLine);
  EXPECT_EQ(line.text, "abcdef");
  EXPECT_FALSE(splitter.hasLine());
  EXPECT_FALSE(splitter.nextLineLongerThan(2));
  EXPECT_EQ(splitter.takeRest(), "xy");
}

}  // namespace
}  // namespace mosslark
