#include "platform/line_splitter.h"

#include <algorithm>
#include <utility>

namespace mosslark {

LineSplitter::Piece LineSplitter::next(size_t maxLineBytes) {
  const size_t end = buffer_.find('\n', std::max(scanned_, start_));
  if (end != std::string::npos && end - start_ <= maxLineBytes) {
    Piece piece{Status::kLine, std::string_view(buffer_).substr(start_, end - start_)};
    start_ = end + 1;
    scanned_ = start_;
    return piece;
  }
  if (buffer_.size() - start_ > maxLineBytes) {
    Piece piece{Status::kTooLong, std::string_view(buffer_).substr(start_, maxLineBytes)};
    start_ += maxLineBytes;
    scanned_ = std::max(scanned_, start_);
    return piece;
  }
  scanned_ = buffer_.size();  // no line feed anywhere (else one of the above)
  return Piece{};
}

void LineSplitter::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  scanned_ -= std::min(scanned_, start_);
  start_ = 0;
}

char* LineSplitter::prepare(size_t size) {
  compact();
  const size_t filled = buffer_.size() - prepared_;
  buffer_.resize(filled + size);
  prepared_ = size;
  return buffer_.data() + filled;
}

void LineSplitter::commit(size_t filled) {
  buffer_.resize(buffer_.size() - prepared_ + std::min(filled, prepared_));
  prepared_ = 0;
}

void LineSplitter::append(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

bool LineSplitter::hasLine() const { return buffer_.find('\n', std::max(scanned_, start_)) != std::string::npos; }

bool LineSplitter::nextLineLongerThan(size_t maxLineBytes) const {
  size_t end = buffer_.find('\n', start_);
  if (end == std::string::npos) end = buffer_.size();
  return end - start_ > maxLineBytes;
}

std::string LineSplitter::takeRest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  return rest;
}

}  // namespace mosslark
