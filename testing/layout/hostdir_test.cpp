// The host directory's records are file and API formats of fixed size, while
// its exported service map is laid out by the ABI: rows of a 32-bit value and
// a pointer, 8 bytes each on the box.
#include <hostdir/qvcsvc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kPointer = sizeof(void*);

TEST(layout, HostRecords) {
  struct Case {
    const char* what;
    std::size_t got, want;
  };
  const Case cases[] = {
      {"sizeof HostRecord", sizeof(HostRecord), 40},
      {"HostRecord.host", offsetof(HostRecord, host), 4},
      {"sizeof HostEntry", sizeof(HostEntry), 40},
      {"HostEntry.protocol", offsetof(HostEntry, protocol), 0},
      {"HostEntry.port", offsetof(HostEntry, port), 2},
      {"HostEntry.host", offsetof(HostEntry, host), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST(layout, ServiceMapRowsAreAValueAndAPointer) {
  constexpr const char* kKeys[CSVC_TYPE_COUNT] = {
      "none",       "self",      "fw_alpha",     "fw_bravo",   "fw_charlie", "fw_delta",
      "fw_echo",    "tv_foxtrot", "tv_golf",     "tv_hotel",   "tv_india",   "tv_juliet",
      "tv_kilo",    "tv_lima",   "app_mike",     "app_november", "app_oscar", "app_papa",
      "app_quebec", "app_romeo", "app_sierra",   "app_tango",  "app_uniform"};
  // The value, padded to the pointer's alignment, then the pointer.
  const std::size_t row = 2 * kPointer;
  EXPECT_EQ(row, sizeof(gs_qvcsvc_map[0]));
  if (kPointer == 4) {
    EXPECT_EQ(8u, row) << "the box's row";
  }
  // Read the exported array as raw bytes of the library, not through the struct.
  const auto* bytes = reinterpret_cast<const uint8_t*>(gs_qvcsvc_map);
  for (std::size_t i = 0; i < CSVC_TYPE_COUNT; ++i) {
    int32_t value;
    const char* key;
    std::memcpy(&value, bytes + i * row, 4);
    std::memcpy(&key, bytes + i * row + kPointer, kPointer);
    EXPECT_EQ(static_cast<int32_t>(i), value) << "row " << i;
    ASSERT_NE(nullptr, key) << "row " << i;
    EXPECT_STREQ(kKeys[i], key) << "row " << i;
  }
}

}  // namespace
