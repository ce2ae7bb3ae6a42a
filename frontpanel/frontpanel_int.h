// Internals shared by the display and key halves of the front panel. One
// source set builds both libraries; FRONTPANEL_LITE selects the silent build.
#pragma once

#include <stb/log.h>
#include <jni.h>
#include <linux/input.h>

#include <array>
#include <cstddef>
#include <cstdint>

#ifndef FRONTPANEL_LITE
#error "FRONTPANEL_LITE must be 0 (full build) or 1 (lite build)"
#endif

// The box is 32-bit ARM: its input records are 16 bytes there. Elsewhere they
// are whatever <linux/input.h> says, and the code uses sizeof throughout.
static_assert(sizeof(void*) != 4 || sizeof(struct input_event) == 16,
              "a 32-bit build writes 16-byte input records");

// The full build logs under the panel tag; the lite build compiles every log
// line away, so it does not even import the log function.
#if FRONTPANEL_LITE
#define FP_LOG(...) ((void)0)
#else
#define FP_LOG(...) __android_log_print(ANDROID_LOG_INFO, "pell_Digital", __VA_ARGS__)
#endif

namespace frontpanel {

inline constexpr bool kLite = FRONTPANEL_LITE != 0;

inline constexpr const char* kPanelDevice = "/dev/fd650_dev";
inline constexpr const char* kInputDevice = "/dev/input/event0";

inline constexpr std::size_t kFrameSize = 8;
inline constexpr std::size_t kReportSize = 2;

// Display frame of a text of n UTF-16 units. Shorter texts than eight show
// their first four characters behind four 0x01 bytes; bytes the text does not
// reach stay zero.
inline std::array<uint8_t, kFrameSize> make_frame(const jchar* text, std::size_t n) {
  std::array<uint8_t, kFrameSize> frame{};
  if (n >= kFrameSize) {
    for (std::size_t i = 0; i < kFrameSize; ++i) frame[i] = static_cast<uint8_t>(text[i] & 0xFF);
  } else {
    for (std::size_t i = 0; i < 4; ++i) frame[i] = 0x01;
    for (std::size_t i = 0; i < n && i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(text[i] & 0xFF);
  }
  return frame;
}

// Panel key bytes are 0x47 + 8k, k = 0..6; row 3 ("_") depends on vType.
inline constexpr int kNoKey = -1;
inline constexpr int kMenuOrBackRow = 3;
struct KeyRow {
  uint8_t key;
  uint16_t code;
};
inline constexpr std::array<KeyRow, 7> kKeyTable{{
    {0x47, KEY_DOWN},
    {0x4F, KEY_UP},
    {0x57, KEY_ENTER},
    {0x5F, KEY_BACK},  // KEY_MENU when vType is non-zero
    {0x67, KEY_LEFT},
    {0x6F, KEY_RIGHT},
    {0x77, KEY_POWER},
}};

inline constexpr int code_of_row(int row, int32_t v_type) {
  if (row == kMenuOrBackRow) return v_type != 0 ? KEY_MENU : KEY_BACK;
  return kKeyTable[static_cast<std::size_t>(row)].code;
}

// Full build: the key byte is compared with each row.
inline constexpr int row_by_comparison(uint8_t key) {
  for (std::size_t i = 0; i < kKeyTable.size(); ++i) {
    if (kKeyTable[i].key == key) return static_cast<int>(i);
  }
  return kNoKey;
}

// Lite build: (key - 0x47) mod 256 rotated right by 3 is the row.
inline constexpr int row_by_rotation(uint8_t key) {
  const uint8_t d = static_cast<uint8_t>(key - 0x47);
  const uint8_t row = static_cast<uint8_t>((d >> 3) | (d << 5));
  return row < kKeyTable.size() ? row : kNoKey;
}

inline constexpr bool rules_agree() {
  for (int b = 0; b < 256; ++b) {
    if (row_by_comparison(static_cast<uint8_t>(b)) != row_by_rotation(static_cast<uint8_t>(b))) return false;
  }
  return true;
}
static_assert(rules_agree(), "both builds accept the same key bytes with the same rows");

// Linux key code of a key report's key byte, or kNoKey when the byte is none of ours.
inline constexpr int key_code(uint8_t key, int32_t v_type) {
  const int row = kLite ? row_by_rotation(key) : row_by_comparison(key);
  return row == kNoKey ? kNoKey : code_of_row(row, v_type);
}

// Press, sync, release and sync of `code`, each record in its own write.
// Write failures are not retried: a lost record of an injected key is not
// worth repeating the others for.
void inject_key(int fd, uint16_t code);

// The reader thread's lifetime, owned by Open and Colse. start_reader gives 0
// or the error number; stop_reader wakes the reader, joins it and returns
// when it has ended (at once when none runs).
int start_reader();
void stop_reader();

}  // namespace frontpanel
