// The front panel's device: the FD650 driver behind "/dev/fd650_dev".
#define FRONTPANEL_LITE 0
#include "frontpanel_int.h"

#include "check.h"

#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace stb::check {
namespace {

// Writes `text` as the panel library's Write builds its frame.
bool show(int fd, const char* text) {
  // Room for eight characters, zeroed. The length handed to make_frame is that of `text`, so texts
  // must not be longer than eight; those shown by display_test have four.
  jchar chars[8] = {};
  const std::size_t n = std::strlen(text);
  // The cast to unsigned char keeps a byte above 127 from being sign-extended where char is
  // signed: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (std::size_t i = 0; i < n && i < 8; ++i) chars[i] = static_cast<unsigned char>(text[i]);
  const auto frame = frontpanel::make_frame(chars, n);
  // A short write counts as failure too, as the driver would have taken only part of a frame.
  return retry_eintr([&] { return ::write(fd, frame.data(), frame.size()); }) ==
         static_cast<ssize_t>(frame.size());
}

// --display: "8888" (every segment of four digits), the time, then blank,
// each held for the pause so a person can watch the panel.
void display_test(int fd, const Options& options, Report& report) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Four digits and the terminator need five bytes. Five past nine in the morning gives "0905",
  // without a colon.
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d%02d", local.tm_hour, local.tm_min);
  // The array points into `clock`, which must stay unchanged until the last line has been
  // reported. The blank picture has to be last, so that the panel is left cleared.
  const char* pictures[] = {"8888", clock, "    "};
  for (const char* text : pictures) {
    if (!show(fd, text)) {
      report.add("panel.display", Result::fail, "writing the frame of \"%s\" failed: %s", text, std::strerror(errno));
      return;
    }
    // Compares pointers, not text, to recognise the last picture, which needs no pause. With the
    // default of 1500 ms the test holds the panel for about three seconds.
    if (text != pictures[2]) sleep_ms(options.pause_ms);
  }
  report.add("panel.display", Result::ok,
             "showed \"8888\", then the time \"%s\", then cleared it (%zu-byte frames, %u ms each): look at the panel",
             clock, frontpanel::kFrameSize, options.pause_ms);
}

}  // namespace

void check_panel(const Options& options, Report& report) {
  const char* device = frontpanel::kPanelDevice;
  const BoxPath path(device);
  struct stat st{};
  if (!path || ::stat(path.c_str(), &st) != 0) {
    report.add("panel.device", Result::fail, "%s: %s: the panel library's Open fails (-1)", device,
               std::strerror(errno));
    report.add("panel.open", Result::skipped, "no device");
    report.add("panel.poll", Result::skipped, "no device");
    if (options.display) report.add("panel.display", Result::skipped, "no device");
    return;
  }
  report.add("panel.device", S_ISCHR(st.st_mode) ? Result::ok : Result::warn, "%s: %s %u:%u", device,
             S_ISCHR(st.st_mode) ? "character device" : "not a character device", major(st.st_rdev),
             minor(st.st_rdev));

  unique_fd fd(box_open(device, O_RDWR | O_CLOEXEC));
  if (!fd) {
    report.add("panel.open", Result::fail, "opening it read-write failed: %s: the panel library's Open fails (-1)",
               std::strerror(errno));
    report.add("panel.poll", Result::skipped, "not open");
    if (options.display) report.add("panel.display", Result::skipped, "not open");
    return;
  }
  report.add("panel.open", Result::ok, "opens read-write as the panel library opens it");

  // The kernel answers poll for a driver that has none with "always ready":
  // with no key down, a driver that polls is not readable.
  pollfd p{fd.get(), POLLIN | POLLRDNORM, 0};
  const int ready = poll_for(&p, 1, 0);
  if (ready < 0) {
    report.add("panel.poll", Result::fail, "poll failed: %s", std::strerror(errno));
  } else if (ready > 0 && (p.revents & POLLIN) != 0) {
    report.add("panel.poll", Result::fail,
               "readable at once with no key report waiting (revents 0x%x): the driver has no poll, so Colse "
               "cannot wake the panel-key reader: it waits its bound and leaves the reader in the driver's read "
               "(run again with no key held down)",
               static_cast<unsigned>(p.revents));
  } else {
    report.add("panel.poll", Result::ok, "not readable while no key is down: the driver reports readiness by poll");
  }
  if (options.display) display_test(fd.get(), options, report);
}

}  // namespace stb::check
