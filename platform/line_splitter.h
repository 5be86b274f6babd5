// LineSplitter: the bytes of a stream in, whole lines out, none longer than
// the reader allows: the one way the relay's client, the tunnel daemon and
// its client split what they read into lines. Bytes are read straight into
// its buffer (prepare, then commit) or appended; lines are handed out as
// views, without their line feed. A line longer than the reader's bound is
// never held whole: its first bytes come out as a piece of their own.
//
// Owned by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mosslark {

class LineSplitter {
 public:
  enum class Status {
    kLine,        // `text` is a whole line
    kTooLong,     // more than the bound come before the next line feed (or are
                  // buffered without one): `text` is the first bound's worth of
                  // them, the rest follows as the next piece
    kIncomplete,  // no whole line is buffered yet
  };
  struct Piece {
    Status status = Status::kIncomplete;
    std::string_view text;  // valid until the splitter next changes
  };

  // The next piece, of at most `maxLineBytes` bytes.
  Piece next(size_t maxLineBytes);

  // Room for `size` more bytes after those buffered; commit() says how many
  // of them were filled. Until then the buffer holds nothing new.
  char* prepare(size_t size);
  void commit(size_t filled);
  void append(std::string_view bytes);

  // True when next() would give a whole line of any length.
  bool hasLine() const;
  // True when the next line, whole or not yet, already has more than
  // `maxLineBytes` bytes.
  bool nextLineLongerThan(size_t maxLineBytes) const;
  // Everything buffered and not yet handed out, taken.
  std::string takeRest();

 private:
  // Drops what was handed out, so that the buffer holds only what is left.
  void compact();

  std::string buffer_;
  size_t start_ = 0;     // first byte not handed out
  size_t scanned_ = 0;   // no line feed in [start_, scanned_)
  size_t prepared_ = 0;  // bytes of room given by prepare() and not committed
};

}  // namespace mosslark
