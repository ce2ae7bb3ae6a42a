// The key bridge's record filter behind its reader loop, over a pipe that
// stands in for the input device. Input: the stream of input records the
// device hands out (the platform's record size; a cut record at the end is
// sent as it is). The loop runs on this thread until the end of the stream;
// every delivery is checked against the filter's rules as the launcher sees
// them, counted in records after the last press:
// - a press of a code other than 77, 103, 105, 106 or 108 delivers that code
//   on its press record, once;
// - an arrow (103, 105, 106, 108) delivers itself at the 3rd, 6th, 9th ...
//   non-press record after its press;
// - KEY_KP6 (77) delivers itself once, at the 11th non-press record after
//   its press;
// - nothing else delivers anything, and records before the first press never do.
#include "keybridge_int.h"

#include <keybridge/keybridge.h>
#include <stb/testing/fuzz.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using keybridge::kRecordSize;
using keybridge::Record;

constexpr int kNone = -1;

// The one delivery the rules allow for each record in turn, or kNone.
struct Rules {
  int last = kNone;      // last pressed code
  long since_press = 0;  // non-press records since that press

  int expect(const Record& r) {
    if (r.type == EV_KEY && r.value == 1) {
      last = r.code;
      since_press = 0;
      const bool held = last == 77 || last == 103 || last == 105 || last == 106 || last == 108;
      return held ? kNone : last;
    }
    if (last == kNone) return kNone;
    ++since_press;
    const bool arrow = last == 103 || last == 105 || last == 106 || last == 108;
    if (arrow && since_press % 3 == 0) return last;
    if (last == 77 && since_press == 11) return 77;
    return kNone;
  }
};

struct Delivery {
  std::size_t record;  // index of the record read just before the delivery
  int code;
};

struct Run {
  int device;
  std::size_t stream_size;
  std::vector<Delivery> got;
};

void deliver(void* context, int code) {
  auto* run = static_cast<Run*>(context);
  // The reader reads one record and then delivers: what is left in the pipe
  // tells which record that was.
  int left = 0;
  FUZZ_CHECK(::ioctl(run->device, FIONREAD, &left) == 0, "FIONREAD");
  const std::size_t consumed = run->stream_size - static_cast<std::size_t>(left);
  FUZZ_CHECK(consumed >= kRecordSize && consumed % kRecordSize == 0,
             "delivery %d after %zu bytes: not right after a whole record", code, consumed);
  run->got.push_back({consumed / kRecordSize - 1, code});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // one pipe buffer, written before reading

  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  FUZZ_CHECK(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16) >= 1 << 16, "pipe size");
  if (size > 0) FUZZ_CHECK(::write(fds[1], data, size) == static_cast<ssize_t>(size), "pipe write");
  ::close(fds[1]);

  Run run{fds[0], size, {}};
  fd_kbd = fds[0];
  keybridge::read_keys(&deliver, &run);
  // Returned: it must have been at the end of the stream.
  int left = -1;
  FUZZ_CHECK(::ioctl(fds[0], FIONREAD, &left) == 0 && left == 0, "the loop ended with %d bytes unread", left);
  fd_kbd = -1;
  ::close(fds[0]);

  Rules rules;
  std::size_t next = 0;
  const std::size_t records = size / kRecordSize;
  for (std::size_t i = 0; i < records; ++i) {
    Record r;
    std::memcpy(&r, data + i * kRecordSize, kRecordSize);
    const int want = rules.expect(r);
    const bool delivered = next < run.got.size() && run.got[next].record == i;
    if (want == kNone) {
      FUZZ_CHECK(!delivered, "record %zu (type %u code %u value %d) delivered %d", i, r.type, r.code, r.value,
                 run.got[next].code);
      continue;
    }
    FUZZ_CHECK(delivered, "record %zu (type %u code %u value %d) should deliver %d", i, r.type, r.code, r.value,
               want);
    FUZZ_CHECK(run.got[next].code == want, "record %zu delivered %d, not %d", i, run.got[next].code, want);
    ++next;
  }
  FUZZ_CHECK(next == run.got.size(), "%zu deliveries beyond the records", run.got.size() - next);
  return 0;
}
