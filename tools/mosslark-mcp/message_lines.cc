#include "tools/mosslark-mcp/message_lines.h"

#include <utility>

#include "platform/io.h"

namespace mosslark::mcp {

namespace {

constexpr size_t kReadChunk = 65536;

}  // namespace

MessageLines::Next MessageLines::next() {
  while (true) {
    LineSplitter::Piece piece = lines_.next(limit_);
    switch (piece.status) {
      case LineSplitter::Status::kLine: {
        if (std::exchange(skipping_, false)) continue;  // the end of a skipped line
        std::string line(piece.text);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Next{Next::Status::kLine, std::move(line)};
      }
      case LineSplitter::Status::kTooLong:
        if (std::exchange(skipping_, true)) continue;  // more of a line already reported
        return Next{Next::Status::kTooLong, {}};
      case LineSplitter::Status::kIncomplete:
        break;
    }
    if (ended_) {
      // A last line without its line feed still counts.
      std::string rest = lines_.takeRest();
      if (!skipping_ && !rest.empty()) return Next{Next::Status::kLine, std::move(rest)};
      return Next{};
    }
    ssize_t n = readSome(fd_, lines_.prepare(kReadChunk), kReadChunk);
    lines_.commit(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0) ended_ = true;
  }
}

}  // namespace mosslark::mcp
