#include "relay/update/update_buffer.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <utility>

namespace mosslark {

std::optional<UpdateBuffer> UpdateBuffer::reserve(size_t capacity) {
  if (capacity == 0) return UpdateBuffer(nullptr, 0);
  void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return std::nullopt;
  ::madvise(memory, capacity, MADV_HUGEPAGE);  // advice only: ignored where unsupported
  return UpdateBuffer(static_cast<char*>(memory), capacity);
}

UpdateBuffer::UpdateBuffer(UpdateBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

UpdateBuffer::~UpdateBuffer() { release(); }

size_t UpdateBuffer::append(const char* data, size_t count) {
  size_t taken = std::min(count, capacity_ - size_);
  if (taken > 0) std::memcpy(data_ + size_, data, taken);
  size_ += taken;
  return taken;
}

void UpdateBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

}  // namespace mosslark
