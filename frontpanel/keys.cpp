// Panel keys to input events: the reader thread and simulate_key.
#include "frontpanel.h"
#include "frontpanel-int.h"

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

namespace frontpanel {
namespace {

// Colse wakes the reader through this eventfd; it lives from start_reader to
// the join in stop_reader.
stb::unique_fd g_wake;
bool g_reader_running = false;

// A panel device that fails its reads is retried after a pause that grows up
// to a second, so a dead device costs a few wake-ups a second, not a core.
constexpr int kFirstPauseMs = 10;
constexpr int kLongestPauseMs = 1000;

int next_pause(int pause_ms) {
  if (pause_ms <= 0) return kFirstPauseMs;
  return pause_ms * 2 > kLongestPauseMs ? kLongestPauseMs : pause_ms * 2;
}

// The reader reads the globals afresh at each use; the application threads
// may change vType at any time.
int32_t load(const int32_t& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

// True when Colse asked the reader to end within `timeout_ms` (-1: no limit).
bool stop_requested(int wake, int timeout_ms) {
  pollfd p{wake, POLLIN, 0};
  return stb::retry_eintr([&] { return ::poll(&p, 1, timeout_ms); }) > 0;
}

void stamp(input_event& ev) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  ev.input_event_sec = now.tv_sec;
  ev.input_event_usec = now.tv_usec;
}

void put(int fd, const input_event& ev) {
  const ssize_t r = stb::retry_eintr([&] { return ::write(fd, &ev, sizeof ev); });
  (void)r;
}

}  // namespace

void inject_key(int fd, uint16_t code) {
  // Press, then release: each key record stamped anew and followed by a sync
  // carrying the same time.
  for (const int32_t value : {1, 0}) {
    input_event ev{};
    stamp(ev);
    ev.type = EV_KEY;
    ev.code = code;
    ev.value = value;
    put(fd, ev);
    ev.type = EV_SYN;
    ev.code = SYN_REPORT;
    ev.value = 0;
    put(fd, ev);
  }
}

int start_reader() {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errno;
  g_wake.reset(wake);
  const int err = ::pthread_create(&disp_id, nullptr, keyboardinput, nullptr);
  if (err != 0) {
    g_wake.reset();
    return err;
  }
  g_reader_running = true;
  return 0;
}

void stop_reader() {
  if (!g_reader_running) return;
  const uint64_t one = 1;
  const ssize_t r = stb::retry_eintr([&] { return ::write(g_wake.get(), &one, sizeof one); });
  (void)r;
  ::pthread_join(disp_id, nullptr);
  g_reader_running = false;
  g_wake.reset();
}

}  // namespace frontpanel

extern "C" {

void* keyboardinput(void*) {
  using namespace frontpanel;
  // Started by Open after g_wake is set; it stays valid until the join.
  const int wake = g_wake.get();
  uint8_t report[kReportSize] = {0, 0};
  int pause_ms = 0;
  for (;;) {
    if (pause_ms > 0 && stop_requested(wake, pause_ms)) break;

    // Block until the panel has a report or Colse wakes us. A panel
    // descriptor that is not open (-1) leaves only the wake-up to wait for.
    const int panel = load(fd650_fd);
    pollfd fds[2] = {{wake, POLLIN, 0}, {panel, POLLIN, 0}};
    if (stb::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      pause_ms = next_pause(pause_ms);
      continue;
    }
    if (fds[0].revents != 0) break;

    const ssize_t got = stb::retry_eintr([&] { return ::read(panel, report, sizeof report); });
    FP_LOG("fd650_keyboard count: %d  \n", static_cast<int>(got));
    if (report[1] == 1) {
      FP_LOG("fd650_keyboard : %d  up\n", static_cast<unsigned>(report[0]));
    } else {
      FP_LOG("fd650_keyboard : %d   down\n", static_cast<unsigned>(report[0]));
    }
    if (got != static_cast<ssize_t>(kReportSize)) {
      // A failed read or an end of file would come back at once: pause. A
      // lone byte is no report; the next read starts afresh.
      pause_ms = got <= 0 ? next_pause(pause_ms) : 0;
      continue;
    }
    pause_ms = 0;

    const int code = key_code(report[0], load(vType));
    if (code == kNoKey) continue;
    inject_key(load(fd_kbd), static_cast<uint16_t>(code));
  }
  return nullptr;
}

void simulate_key(int32_t fd, int32_t code) {
  frontpanel::inject_key(fd, static_cast<uint16_t>(code & 0xFFFF));
}

}  // extern "C"
