// Internals of the key-event bridge, shared with its tests: the record layout,
// the key filter and the reader loop with its stop control.
#pragma once

#include <linux/input.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace keybridge {

// The device hands out whole kernel records; their size is the platform's
// (16 bytes on the 32-bit box, 24 on a 64-bit PC).
using Record = struct input_event;
inline constexpr std::size_t kRecordSize = sizeof(Record);
#if UINTPTR_MAX == 0xffffffffu
static_assert(kRecordSize == 16, "a 32-bit build reads 16-byte input records");
#endif

inline constexpr const char kDevicePath[] = "/dev/input/event0";
inline constexpr const char kLogModule[] = "myKey";

inline constexpr int kKeyKp6 = 77;  // KEY_KP6: delivered after a long press only
inline constexpr int kLongPressRecords = 11;

// Codes 77..108 held back on their press: bits of 0xb4000001 over code - 77.
constexpr bool held_on_press(int code) {
  const unsigned d = static_cast<unsigned>(code) - 77u;
  return d < 32u && ((0xb4000001u >> d) & 1u) != 0;
}
// The arrow keys, delivered at every third non-press record after their
// press: bits of 0x2d over code - 103.
constexpr bool paced(int code) {
  const unsigned d = static_cast<unsigned>(code) - 103u;
  return d < 6u && ((0x2du >> d) & 1u) != 0;
}

// Decides per record which key code, if any, goes to the launcher.
struct KeyFilter {
  // Keeps the counter in range on an endless stream of non-press records; the
  // step is a multiple of 3 and both ends are far above kLongPressRecords, so
  // pacing and the long press see no difference.
  static constexpr int32_t kCounterWrap = 1 << 30;
  static constexpr int32_t kCounterStep = 3 << 28;

  int32_t last = -1;  // last pressed code; -1 before the first press
  int32_t count = 0;  // records since that press, the press being 1
  bool long_done = false;

  static constexpr bool is_press(const Record& r) { return r.type == EV_KEY && r.value == 1; }

  // The code to deliver for record `r`, or -1.
  int feed(const Record& r) {
    if (is_press(r)) {
      const int code = r.code;
      last = code;
      count = 1;
      long_done = false;
      return held_on_press(code) ? -1 : code;
    }
    int deliver = -1;
    if (!long_done && last == kKeyKp6 && count >= kLongPressRecords) {
      deliver = kKeyKp6;
      long_done = true;
    }
    if (count >= 1 && count % 3 == 0 && paced(last)) deliver = last;
    if (++count >= kCounterWrap) count -= kCounterStep;
    return deliver;
  }
};

using Deliver = void (*)(void* context, int code);

// The reader loop: waits for a record on the descriptor in fd_kbd (fetched
// again before every read) or for the stop request, feeds the filter and hands
// each delivered code to `deliver`; logs every press after its delivery.
// Returns when stopped, or when the device fails (a read that errs or reports
// end of file), so a vanished device never makes it spin.
void read_keys(Deliver deliver, void* context);

// Starts `routine(arg)` as the reader thread (handle in disp_id) with a fresh
// stop channel. 0 or the thread-creation error number.
int start_reader(void* (*routine)(void*), void* arg);
// Whether a reader thread was started and not yet joined.
bool reader_started();
// Asks the reader to stop and joins it; nothing when none was started.
void stop_reader();

// OpenKey's first step, before any Java call: ends a running session and
// opens the input device into fd_kbd. 0, or -1 when it does not open (a
// descriptor of 0 included); OpenKey then starts the reader.
int open_device();

}  // namespace keybridge
