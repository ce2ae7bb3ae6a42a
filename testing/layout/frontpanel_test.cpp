// The front panel injects key strokes as kernel input records, each with its
// own write: on a packet socket every write arrives as one packet, so each
// record's size and bytes are seen exactly as the input device would get them.
#include <frontpanel/frontpanel.h>

#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kLong = sizeof(long);
constexpr std::size_t kRecord = 2 * kLong + 8;

struct Fields {
  long seconds, microseconds;
  uint16_t type, code;
  int32_t value;
};

// Reads the record fields at the offsets of this architecture's kernel.
Fields decode(const uint8_t* b) {
  Fields f{};
  std::memcpy(&f.seconds, b, kLong);
  std::memcpy(&f.microseconds, b + kLong, kLong);
  std::memcpy(&f.type, b + 2 * kLong, 2);
  std::memcpy(&f.code, b + 2 * kLong + 2, 2);
  std::memcpy(&f.value, b + 2 * kLong + 4, 4);
  return f;
}

long seconds_now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<long>(now.tv_sec);
}

TEST(layout, FrontPanelWritesOneKernelRecordPerWrite) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
  // The records carry the time of day; time() reads a coarser clock that can
  // lag it across a second boundary, so the bounds come from the same clock.
  const long before = seconds_now();
  simulate_key(sv[1], KEY_POWER);
  const long after = seconds_now();
  ::close(sv[1]);

  struct Expected {
    uint16_t type, code;
    int32_t value;
  };
  constexpr Expected kStroke[] = {
      {EV_KEY, KEY_POWER, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_POWER, 0}, {EV_SYN, SYN_REPORT, 0}};
  for (const Expected& want : kStroke) {
    uint8_t packet[64] = {};
    const ssize_t n = ::recv(sv[0], packet, sizeof packet, 0);
    ASSERT_EQ(static_cast<ssize_t>(kRecord), n) << "one record per write";
    if (kLong == 4) {
      EXPECT_EQ(16, n) << "the box's input record";
    }
    const Fields f = decode(packet);
    EXPECT_EQ(want.type, f.type);
    EXPECT_EQ(want.code, f.code);
    EXPECT_EQ(want.value, f.value);
    EXPECT_GE(f.seconds, before);
    EXPECT_LE(f.seconds, after);
    EXPECT_GE(f.microseconds, 0);
    EXPECT_LT(f.microseconds, 1000000);
  }
  uint8_t rest[64];
  EXPECT_EQ(0, ::recv(sv[0], rest, sizeof rest, 0)) << "four records only";
  ::close(sv[0]);
}

}  // namespace
