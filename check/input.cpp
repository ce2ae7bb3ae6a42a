// The input device the key bridge reads and the front panel writes.
#include "check.h"

#include "keybridge_int.h"

#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace stb::check {
namespace {

// Used for the report text alone. A code that is not listed still counts as a press and is printed
// by its number with an empty name.
constexpr struct {
  int code;
  const char* name;
} kKeyNames[] = {
    {KEY_ESC, "KEY_ESC"},           {KEY_1, "KEY_1"},
    {KEY_2, "KEY_2"},               {KEY_3, "KEY_3"},
    {KEY_4, "KEY_4"},               {KEY_5, "KEY_5"},
    {KEY_6, "KEY_6"},               {KEY_7, "KEY_7"},
    {KEY_8, "KEY_8"},               {KEY_9, "KEY_9"},
    {KEY_0, "KEY_0"},               {KEY_ENTER, "KEY_ENTER"},
    {KEY_KP6, "KEY_KP6"},           {KEY_HOME, "KEY_HOME"},
    {KEY_UP, "KEY_UP"},             {KEY_PAGEUP, "KEY_PAGEUP"},
    {KEY_LEFT, "KEY_LEFT"},         {KEY_RIGHT, "KEY_RIGHT"},
    {KEY_DOWN, "KEY_DOWN"},         {KEY_PAGEDOWN, "KEY_PAGEDOWN"},
    {KEY_MUTE, "KEY_MUTE"},         {KEY_VOLUMEDOWN, "KEY_VOLUMEDOWN"},
    {KEY_VOLUMEUP, "KEY_VOLUMEUP"}, {KEY_POWER, "KEY_POWER"},
    {KEY_MENU, "KEY_MENU"},         {KEY_BACK, "KEY_BACK"},
};

const char* key_name(int code) {
  for (const auto& k : kKeyNames) {
    if (k.code == code) return k.name;
  }
  return "";
}

// Takes the result of stat, which follows symbolic links, so a link is described by what it points
// to.
const char* kind_of(const struct stat& st) {
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISREG(st.st_mode)) return "regular file";
  return "other file";
}

// What this build's record size means on the box.
std::string record_note() {
  char note[96];
  // An input record is a time stamp followed by 8 bytes of type, code and value. With two 4-byte
  // time fields that makes 16 bytes, with two 8-byte fields 24, so a 64-bit build normally takes
  // the second branch.
  if (keybridge::kRecordSize == 16) {
    std::snprintf(note, sizeof note, "the libraries read 16-byte records");
  } else {
    std::snprintf(note, sizeof note, "this build reads %zu-byte records (a 32-bit box reads 16)",
                  keybridge::kRecordSize);
  }
  return note;
}

// One press and what the key bridge's filter does with it and the records
// up to the next press.
struct Press {
  // The -1 marks a Press that no key has filled yet. watch_keys reports one only when `presses` is
  // not 0, so this value does not reach a line.
  int code = -1;
  // Kept apart from the later deliveries because the filter may hold a key back on its press and
  // hand it out afterwards, and the report words the two cases differently.
  unsigned delivered_on_press = 0;
  unsigned delivered_after = 0;
};

// Turns the two counters into one of three verdicts. 1 and 0 read "delivered on its press", 1 and
// 4 add "and again while held", 0 and 4 read "held back on its press, then delivered 4 times".
// With both at 0 it is a warning, since the filter may hold back a short press by design.
void report_press(Report& report, const Press& p) {
  const char* name = key_name(p.code);
  if (p.delivered_on_press != 0) {
    report.add("input.key", Result::ok, "code %d %s: delivered on its press%s", p.code, name,
               p.delivered_after != 0 ? ", and again while held" : "");
  } else if (p.delivered_after != 0) {
    report.add("input.key", Result::ok, "code %d %s: held back on its press, then delivered %u time%s",
               p.code, name, p.delivered_after, p.delivered_after == 1 ? "" : "s");
  } else {
    report.add("input.key", Result::warn,
               "code %d %s: held back, never delivered (the filter paces the arrows and gives KEY_KP6 only "
               "after a long press)",
               p.code, name);
  }
}

// --keys: reads records as the key bridge does until `wanted` presses came.
void watch_keys(int fd, const Options& options, Report& report) {
  // Goes to standard error, so the prompt does not end up inside the JSON document on standard
  // output.
  std::fprintf(stderr, "%s: waiting %u s for %u key press%s on the input device\n", kTool, options.key_timeout_s,
               options.keys, options.keys == 1 ? "" : "es");
  // One filter serves the whole wait, because its decision on a record can depend on those before
  // it. Making a new one for each press would lose that state.
  keybridge::KeyFilter filter;
  Press current;
  unsigned presses = 0;
  bool released = false;  // the last wanted key came up
  // A fixed end time, so that a stream of records cannot extend the wait. The ull suffix makes the
  // product 64 bits wide: 30 s becomes 30000 ms without a 32-bit overflow for large timeouts.
  const uint64_t deadline = monotonic_ms() + options.key_timeout_s * 1000ull;
  for (;;) {
    const uint64_t now = monotonic_ms();
    // The records after the last press until the wait ends still count for it.
    if (now >= deadline) break;
    // The difference is at least 1 because of the test above. Without that test the unsigned
    // subtraction could wrap round to a huge wait.
    const int ready = wait_ready(fd, POLLIN, static_cast<int>(deadline - now));
    if (ready < 0) {
      report.add("input.keys", Result::fail, "waiting for the device failed: %s", std::strerror(errno));
      return;
    }
    if (ready == 0) break;
    keybridge::Record record;
    const ssize_t got = retry_eintr([&] { return ::read(fd, &record, keybridge::kRecordSize); });
    // The kernel's input layer answers EINVAL when the buffer is smaller than one of its records,
    // so this case gets its own text, apart from ordinary read errors.
    if (got < 0 && errno == EINVAL) {
      report.add("input.keys", Result::fail,
                 "the device refuses a %zu-byte read: its records are larger, and the key bridge delivers nothing",
                 keybridge::kRecordSize);
      return;
    }
    if (got < 0) {
      report.add("input.keys", Result::fail, "reading the device failed: %s", std::strerror(errno));
      return;
    }
    if (got == 0) {
      report.add("input.keys", Result::fail, "the device reported end of file: the key bridge's reader ends there");
      return;
    }
    // A partial record would be fed to the filter with fields left unset, so the wait ends here
    // instead.
    if (static_cast<std::size_t>(got) != keybridge::kRecordSize) {
      report.add("input.keys", Result::fail, "a read gave %zd bytes, not a whole %zu-byte record: the key bridge drops it",
                 got, keybridge::kRecordSize);
      return;
    }
    // Each whole record goes through the filter before it is sorted into press or not, including
    // releases and EV_SYN, as the filter must see the full sequence. A result of 0 or more means a
    // key was delivered.
    const int delivered = filter.feed(record);
    if (keybridge::KeyFilter::is_press(record)) {
      if (presses != 0) report_press(report, current);
      if (presses == options.keys) break;
      ++presses;
      // Starts both counters at 0 for the new key, so deliveries of the key before are not
      // credited to it.
      current = Press{};
      current.code = record.code;
      released = false;
      if (delivered >= 0) ++current.delivered_on_press;
      continue;
    }
    // Records that arrive before the first press, such as the release of a key already held at the
    // start, belong to no Press and are not counted.
    if (delivered >= 0 && presses != 0) ++current.delivered_after;
    // The last wanted key ends the wait with the report after its release:
    // a tapped arrow is delivered there.
    if (presses == options.keys) {
      // Value 0 is a release; 1 is a press and 2 a repeat. The release alone does not end the
      // wait, because the EV_SYN that closes its group of records has not yet been fed to the
      // filter. The next EV_SYN after the release does end it.
      if (record.type == EV_KEY && record.code == current.code && record.value == 0) {
        released = true;
      } else if (released && record.type == EV_SYN) {
        break;
      }
    }
  }
  if (presses != 0) report_press(report, current);
  // Reached after a timeout with too few presses. Those that did come already have their own
  // input.key lines, so with two of three pressed the report still shows both.
  if (presses < options.keys) {
    report.add("input.keys", Result::fail, "%u of %u key presses came within %u s", presses, options.keys,
               options.key_timeout_s);
  } else {
    report.add("input.keys", Result::ok, "%u key press%s read as whole %zu-byte records", presses,
               presses == 1 ? "" : "es", keybridge::kRecordSize);
  }
}

}  // namespace

void check_input(const Options& options, Report& report) {
  const char* device = keybridge::kDevicePath;
  const BoxPath path(device);
  struct stat st{};
  if (!path || ::stat(path.c_str(), &st) != 0) {
    report.add("input.device", Result::fail, "%s: %s: the key bridge's OpenKey and the panel's Open fail", device,
               std::strerror(errno));
    report.add("input.open", Result::skipped, "no device");
    report.add("input.record", Result::skipped, "no device");
    if (options.keys != 0) report.add("input.keys", Result::skipped, "no device");
    return;
  }
  if (S_ISCHR(st.st_mode)) {
    report.add("input.device", Result::ok, "%s: character device %u:%u", device, major(st.st_rdev),
               minor(st.st_rdev));
  } else {
    report.add("input.device", S_ISFIFO(st.st_mode) ? Result::ok : Result::warn, "%s: %s%s", device, kind_of(st),
               S_ISFIFO(st.st_mode) ? " (a virtual box's device)" : "");
  }

  // Read-write, as the key bridge and the front panel open it.
  unique_fd fd(box_open(device, O_RDWR | O_CLOEXEC));
  if (!fd) {
    report.add("input.open", Result::fail, "opening it read-write failed: %s: the libraries cannot use it",
               std::strerror(errno));
    report.add("input.record", Result::skipped, "not open");
    if (options.keys != 0) report.add("input.keys", Result::skipped, "not open");
    return;
  }
  report.add("input.open", Result::ok, "opens read-write as the libraries open it");

  if (S_ISCHR(st.st_mode)) {
    // The kernel refuses a read shorter than its record before it looks for
    // one, so a non-blocking read of one record size tells the sizes apart
    // without waiting for a key; a record it hands out belongs to this
    // descriptor alone.
    unique_fd probe(box_open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char buf[keybridge::kRecordSize];
    const ssize_t got = probe ? ::read(probe.get(), buf, sizeof buf) : -1;
    const int err = errno;
    if (!probe) {
      report.add("input.record", Result::fail, "a second open failed: %s", std::strerror(err));
    } else if (got < 0 && err == EINVAL) {
      report.add("input.record", Result::fail,
                 "the device refuses a %zu-byte read: its records are larger, so the key bridge reads nothing and "
                 "delivers no key",
                 keybridge::kRecordSize);
    } else if (got < 0 && err != EAGAIN) {
      report.add("input.record", Result::fail, "a %zu-byte read failed: %s", keybridge::kRecordSize,
                 std::strerror(err));
    } else {
      report.add("input.record", Result::ok, "the device takes %zu-byte reads: %s", keybridge::kRecordSize,
                 record_note().c_str());
    }
  } else {
    report.add("input.record", Result::ok, "%s; a %s hands out what its writer writes", record_note().c_str(),
               kind_of(st));
  }
  if (options.keys != 0) watch_keys(fd.get(), options, report);
}

}  // namespace stb::check
