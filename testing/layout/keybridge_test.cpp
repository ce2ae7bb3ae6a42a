// The key-event bridge reads whole kernel records from the input device: a
// record laid out byte by byte as this architecture's kernel writes it must
// come out of the bridge's record type as the same key press.
#include <keybridge_int.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kLong = sizeof(long);

// Seconds and microseconds (one long each), type, code, value; little-endian.
std::vector<uint8_t> kernel_record(uint16_t type, uint16_t code, int32_t value) {
  std::vector<uint8_t> bytes(2 * kLong + 8, 0);
  bytes[0] = 0x11;  // some time, which the bridge ignores
  bytes[kLong] = 0x22;
  std::memcpy(&bytes[2 * kLong], &type, 2);
  std::memcpy(&bytes[2 * kLong + 2], &code, 2);
  std::memcpy(&bytes[2 * kLong + 4], &value, 4);
  return bytes;
}

TEST(layout, KeyBridgeReadsTheKernelRecord) {
  ASSERT_EQ(2 * kLong + 8, keybridge::kRecordSize);
  if (kLong == 4) {
    EXPECT_EQ(16u, keybridge::kRecordSize) << "the box's input record";
  }

  keybridge::KeyFilter filter;
  keybridge::Record r{};
  const auto press = kernel_record(EV_KEY, KEY_ENTER, 1);
  std::memcpy(&r, press.data(), press.size());
  EXPECT_EQ(KEY_ENTER, filter.feed(r));
  const auto release = kernel_record(EV_KEY, KEY_ENTER, 0);
  std::memcpy(&r, release.data(), release.size());
  EXPECT_EQ(-1, filter.feed(r));
}

}  // namespace
