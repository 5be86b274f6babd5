// Splits what arrives on a descriptor (standard input) into lines, each at
// most `limit` bytes: a longer line is skipped up to its line feed and
// reported once, so a runaway client cannot make the server hold unbounded
// memory. A carriage return before the line feed is dropped. Owned by one
// thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/line_splitter.h"

namespace mosslark::mcp {

class MessageLines {
 public:
  MessageLines(int fd, size_t limit) : fd_(fd), limit_(limit) {}

  struct Next {
    enum class Status { kLine, kTooLong, kEnd };
    Status status = Status::kEnd;
    std::string line;
  };
  // The next line; kEnd at end of input or on a read error.
  Next next();

 private:
  int fd_;
  size_t limit_;
  LineSplitter lines_;
  bool skipping_ = false;  // inside a line longer than the limit
  bool ended_ = false;
};

}  // namespace mosslark::mcp
