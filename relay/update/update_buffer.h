// UpdateBuffer: the memory that holds an incoming build, its whole capacity
// reserved up front so the transfer appends without reallocating. Backed by
// an anonymous mapping with transparent huge pages asked for, so that filling
// 64 MiB takes a few dozen page faults rather than thousands. Owned by one
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mosslark {

class UpdateBuffer {
 public:
  // None when the memory cannot be had.
  static std::optional<UpdateBuffer> reserve(size_t capacity);

  UpdateBuffer(UpdateBuffer&& other) noexcept;
  UpdateBuffer& operator=(UpdateBuffer&&) = delete;
  UpdateBuffer(const UpdateBuffer&) = delete;
  ~UpdateBuffer();

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Appends up to what the capacity still holds; the number of bytes taken.
  size_t append(const char* data, size_t count);
  std::string_view bytes() const { return std::string_view(data_, size_); }
  // Gives the memory back at once.
  void release();

 private:
  UpdateBuffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace mosslark
