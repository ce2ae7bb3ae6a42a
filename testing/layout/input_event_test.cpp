// The Linux input record as the kernel of this build's architecture reads and
// writes it: 16 bytes on 32-bit ARM, 24 on a 64-bit PC.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <cstddef>

namespace {

constexpr bool kLong32 = sizeof(long) == 4;

TEST(layout, InputEventRecord) {
  // Seconds and microseconds are each one long wide; type, code and value follow.
  const std::size_t time_bytes = kLong32 ? 8 : 16;
  EXPECT_EQ(time_bytes + 8, sizeof(input_event));
  EXPECT_EQ(time_bytes, offsetof(input_event, type));
  EXPECT_EQ(time_bytes + 2, offsetof(input_event, code));
  EXPECT_EQ(time_bytes + 4, offsetof(input_event, value));
  EXPECT_EQ(2u, sizeof(input_event::type));
  EXPECT_EQ(2u, sizeof(input_event::code));
  EXPECT_EQ(4u, sizeof(input_event::value));
  if (kLong32) {
    EXPECT_EQ(16u, sizeof(input_event)) << "the box's input record";
  }
}

}  // namespace
