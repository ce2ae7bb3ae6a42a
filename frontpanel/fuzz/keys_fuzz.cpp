// The panel-key reader thread, fed key reports from a pipe in packet mode
// (each write one read, as a driver hands out reports) that stands in for
// the panel device, writing its input events into a second pipe.
// Input: byte 0 sets vType (bit 0); then reports, each one length byte (1 to
// 3 bytes: a short read, a whole report, a report with a byte the read
// leaves) and its bytes. The harness ends the stream with the power key as a
// marker, waits for the records the reports must give, stops the reader and
// checks that nothing else was written:
// - a read of 2 bytes whose key byte is in the table gives press, sync,
//   release and sync of the table's code, well-formed and stamped in pairs;
// - any other report gives nothing.
#include "frontpanel_int.h"
#include <frontpanel/frontpanel.h>

#include <stb/io.h>
#include <stb/testing/fuzz.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kMaxReports = 64;
// Only a reader that lost a report is waited for this long.
constexpr int kMissingMs = 20000;
constexpr uint8_t kMarker[] = {0x77, 0x00};

// The table as the panel's documentation gives it.
int code_of(uint8_t key, bool v_type) {
  switch (key) {
    case 0x47: return 108;
    case 0x4F: return 103;
    case 0x57: return 28;
    case 0x5F: return v_type ? 139 : 158;
    case 0x67: return 105;
    case 0x6F: return 106;
    case 0x77: return 116;
    default: return -1;
  }
}

void write_packet(int fd, const uint8_t* bytes, std::size_t n) {
  FUZZ_CHECK(::write(fd, bytes, n) == static_cast<ssize_t>(n), "panel pipe write of %zu", n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v_type = (data[0] & 1) != 0;

  int panel[2];
  int input[2];
  FUZZ_CHECK(::pipe2(panel, O_CLOEXEC | O_DIRECT) == 0, "panel pipe");
  FUZZ_CHECK(::fcntl(panel[1], F_SETPIPE_SZ, (kMaxReports + 1) * 4096) > 0, "panel pipe size");
  FUZZ_CHECK(::pipe2(input, O_CLOEXEC | O_NONBLOCK) == 0, "input pipe");

  // The codes the reports must give, in order.
  std::vector<int> want;
  std::size_t at = 1;
  for (std::size_t reports = 0; at < size && reports < kMaxReports; ++reports) {
    const std::size_t len = 1 + data[at++] % 3;
    const std::size_t n = len < size - at ? len : size - at;
    if (n == 0) break;
    write_packet(panel[1], data + at, n);
    if (n >= frontpanel::kReportSize && code_of(data[at], v_type) >= 0) want.push_back(code_of(data[at], v_type));
    at += n;
  }
  write_packet(panel[1], kMarker, sizeof kMarker);
  want.push_back(code_of(kMarker[0], v_type));

  fd650_fd = panel[0];
  fd_kbd = input[1];
  vType = v_type ? 1 : 0;
  FUZZ_CHECK(frontpanel::start_reader() == 0, "reader not started");

  // Whole records arrive in single writes, so the pipe never holds a part.
  const std::size_t expected = want.size() * 4;
  std::vector<input_event> got(expected + 1);
  std::size_t bytes = 0;
  while (bytes < expected * sizeof(input_event)) {
    // The wait restarts after a signal: libFuzzer's time-out alarm lands
    // here now and then, and is no lost record.
    FUZZ_CHECK(stb::wait_ready(input[0], POLLIN, kMissingMs) > 0, "%zu of %zu records after %d ms",
               bytes / sizeof(input_event), expected, kMissingMs);
    const ssize_t r = ::read(input[0], reinterpret_cast<char*>(got.data()) + bytes,
                             expected * sizeof(input_event) - bytes);
    FUZZ_CHECK(r > 0, "input pipe read");
    bytes += static_cast<std::size_t>(r);
  }
  frontpanel::stop_reader();
  ::close(input[1]);
  const ssize_t extra = ::read(input[0], got.data() + expected, sizeof(input_event));
  FUZZ_CHECK(extra == 0, "more than the %zu records the reports give (%zd bytes more)", expected, extra);

  for (std::size_t k = 0; k < want.size(); ++k) {
    const input_event* ev = &got[k * 4];
    const int code = want[k];
    const struct {
      uint16_t type;
      uint16_t code;
      int32_t value;
    } shape[4] = {{EV_KEY, static_cast<uint16_t>(code), 1}, {EV_SYN, SYN_REPORT, 0},
                  {EV_KEY, static_cast<uint16_t>(code), 0}, {EV_SYN, SYN_REPORT, 0}};
    for (int i = 0; i < 4; ++i) {
      FUZZ_CHECK(ev[i].type == shape[i].type && ev[i].code == shape[i].code && ev[i].value == shape[i].value,
                 "key %zu (code %d) record %d: type %u code %u value %d", k, code, i, ev[i].type, ev[i].code,
                 ev[i].value);
      FUZZ_CHECK(ev[i].input_event_usec >= 0 && ev[i].input_event_usec < 1000000, "key %zu record %d: usec %ld", k,
                 i, static_cast<long>(ev[i].input_event_usec));
    }
    FUZZ_CHECK(ev[1].input_event_sec == ev[0].input_event_sec && ev[1].input_event_usec == ev[0].input_event_usec &&
                   ev[3].input_event_sec == ev[2].input_event_sec && ev[3].input_event_usec == ev[2].input_event_usec,
               "key %zu: a sync does not carry its key record's time", k);
  }

  ::close(input[0]);
  ::close(panel[0]);
  ::close(panel[1]);
  fd650_fd = -1;
  fd_kbd = -1;
  return 0;
}
