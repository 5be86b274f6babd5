#include "tools/mosslark-mcp/message_lines.h"

#include "platform/io.h"

namespace mosslark::mcp {

namespace {

constexpr size_t kReadChunk = 65536;

}  // namespace

MessageLines::Next MessageLines::next() {
  while (true) {
    const size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(start_, end - start_);
      start_ = end + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (line.size() > limit_) return Next{Next::Status::kTooLong, {}};
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Next{Next::Status::kLine, std::move(line)};
    }
    if (!skipping_ && buffer_.size() - start_ > limit_) {
      skipping_ = true;
      buffer_.clear();
      start_ = 0;
      return Next{Next::Status::kTooLong, {}};
    }
    if (skipping_) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (ended_) {
      // A last line without its line feed still counts.
      if (!skipping_ && !buffer_.empty()) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        return Next{Next::Status::kLine, std::move(line)};
      }
      return Next{};
    }
    char chunk[kReadChunk];
    ssize_t n = readSome(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace mosslark::mcp
