#include "relay/update/update_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace mosslark {
namespace {

TEST(UpdateBuffer, HoldsExactlyItsCapacity) {
  std::optional<UpdateBuffer> buffer = UpdateBuffer::reserve(10);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->append("hello", 5), 5u);
  EXPECT_EQ(buffer->append("world, and more", 15), 5u);
  EXPECT_EQ(buffer->append("x", 1), 0u);
  EXPECT_EQ(buffer->bytes(), "helloworld");

  UpdateBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.bytes(), "helloworld");
  EXPECT_EQ(buffer->size(), 0u);
  moved.release();
  EXPECT_EQ(moved.bytes(), "");
  EXPECT_EQ(moved.append("x", 1), 0u);
}

TEST(UpdateBuffer, ReportsMemoryThatCannotBeHad) {
  EXPECT_FALSE(UpdateBuffer::reserve(size_t{1} << 62));
}

}  // namespace
}  // namespace mosslark
