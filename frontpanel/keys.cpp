// Panel keys to input events: the reader thread and simulate_key.
#include <frontpanel/frontpanel.h>
#include "frontpanel_int.h"

#include <stb/io.h>
#include <stb/mutex_lock.h>
#include <stb/unique_fd.h>
#include <stb/wakeup.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace frontpanel {
namespace {

// A panel device that fails its reads is retried after a pause that doubles
// from 10 ms up to a second, and starts again at the next good report. A
// passing fault costs a key a few milliseconds; a driver that keeps failing
// costs one read a second, and in the full build two log lines a second
// (every read is logged), instead of filling the box's log. A key that such
// a driver does deliver waits out at most one pause: a second.
constexpr int kFirstPauseMs = 10;
constexpr int kLongestPauseMs = 1000;

// A driver without poll keeps the reader in its read, where the wake-up
// cannot reach it. Colse gives a reader it finds there this long to come
// out, then lets it go: it ends by itself at its next read.
constexpr int kReadGraceMs = 20;

int next_pause(int pause_ms) {
  if (pause_ms <= 0) return kFirstPauseMs;
  return pause_ms * 2 > kLongestPauseMs ? kLongestPauseMs : pause_ms * 2;
}

// The reader reads the globals afresh at each use; the application threads
// may change vType at any time.
int32_t load(const int32_t& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

using Lock = stb::MutexLock;

// Guards the open session against the readers' injections, so that no reader
// writes into fd_kbd once Colse has begun (and the lite build closes it).
pthread_mutex_t g_session_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned g_open_session = 0;  // the session Open started; 0 while closed
unsigned g_last_session = 0;

enum Phase : int { kWaiting, kReading };

// One reader thread's own state. Held by the thread and by Open/Colse; the
// last of the two to let go frees it, so a reader that Colse had to leave in
// a driver read still has its descriptors when it comes out.
struct Reader {
  stb::Wakeup wake;   // Colse asks the reader to end
  stb::Wakeup ended;  // signalled as the reader's last act
  // The reader's own duplicate of fd650_fd: Colse closes fd650_fd while a
  // reader may still be in a read of it.
  stb::unique_fd panel;
  unsigned session = 0;
  pthread_t thread{};
  std::atomic<int> phase{kWaiting};
  std::atomic<int> holders{1};
};

// Open/Colse's reader, touched only by the application threads.
Reader* g_current = nullptr;

Reader* new_reader(int holders) {
  void* memory = std::malloc(sizeof(Reader));
  if (memory == nullptr) return nullptr;
  Reader* r = new (memory) Reader;
  r->holders.store(holders);
  return r;
}

void let_go(Reader* r) {
  if (r->holders.fetch_sub(1) != 1) return;
  // Closes the reader's descriptors.
  r->~Reader();
  std::free(r);
}

// True when `w` was signalled within timeout_ms; a signal of the process
// neither shortens nor stretches the wait.
bool wait_signalled(const stb::Wakeup& w, int timeout_ms) {
  return stb::wait_ready(w.fd(), POLLIN, static_cast<uint32_t>(timeout_ms)) > 0;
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

// Injects the key of a report into the open session's input device. A
// reader whose session is over still delivers a report it read while a
// later session is open: the report was the panel's next key. False once
// the reader's own session is over.
bool hand_over(unsigned session, uint8_t key) {
  Lock hold(g_session_lock);
  if (g_open_session != 0) {
    const int code = key_code(key, load(vType));
    if (code != kNoKey) inject_key(load(fd_kbd), static_cast<uint16_t>(code));
  }
  return g_open_session == session;
}

void read_reports(Reader& r) {
  uint8_t report[kReportSize] = {0, 0};
  int pause_ms = 0;
  for (;;) {
    if (pause_ms > 0 && wait_signalled(r.wake, pause_ms)) break;

    // Block until the panel has a report or Colse wakes us.
    pollfd fds[2] = {{r.wake.fd(), POLLIN, 0}, {r.panel.get(), POLLIN, 0}};
    if (stb::poll_for(fds, 2, -1) < 0) {
      pause_ms = next_pause(pause_ms);
      continue;
    }
    if (fds[0].revents != 0) break;

    r.phase.store(kReading);
    const ssize_t got = stb::retry_eintr([&] { return ::read(r.panel.get(), report, sizeof report); });
    r.phase.store(kWaiting);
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
    if (!hand_over(r.session, report[0])) break;
  }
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
  // Held by the thread and by Colse.
  Reader* r = new_reader(2);
  if (r == nullptr) return ENOMEM;
  int err = r->wake.open();
  if (err == 0) err = r->ended.open();
  if (err == 0) {
    r->panel.reset(::fcntl(fd650_fd, F_DUPFD_CLOEXEC, 0));
    if (!r->panel) err = errno;
  }
  if (err != 0) {
    let_go(r);
    let_go(r);
    return err;
  }
  {
    Lock hold(g_session_lock);
    if (++g_last_session == 0) ++g_last_session;
    r->session = g_last_session;
    g_open_session = r->session;
  }
  err = ::pthread_create(&r->thread, nullptr, keyboardinput, r);
  if (err != 0) {
    {
      Lock hold(g_session_lock);
      g_open_session = 0;
    }
    let_go(r);
    let_go(r);
    return err;
  }
  disp_id = r->thread;
  g_current = r;
  return 0;
}

void stop_reader() {
  Reader* r = g_current;
  if (r == nullptr) return;
  g_current = nullptr;
  {
    Lock hold(g_session_lock);
    g_open_session = 0;
  }
  r->wake.signal();
  // A reader that waits for its wake-up, pauses or injects ends promptly
  // whatever the driver; only one in a driver read may never come back.
  bool ended = wait_signalled(r->ended, kReadGraceMs);
  while (!ended && r->phase.load() != kReading) ended = wait_signalled(r->ended, kReadGraceMs);
  if (ended) {
    ::pthread_join(r->thread, nullptr);
  } else {
    ::pthread_detach(r->thread);
  }
  let_go(r);
}

}  // namespace frontpanel

extern "C" {

void* keyboardinput(void* arg) {
  using namespace frontpanel;
  auto* r = static_cast<Reader*>(arg);
  if (r == nullptr) {
    // Started by other code than Open: it reads for the session open now,
    // with state of its own, and ends at its first read after that session.
    r = new_reader(1);
    if (r == nullptr) return nullptr;
    r->panel.reset(::fcntl(load(fd650_fd), F_DUPFD_CLOEXEC, 0));
    {
      Lock hold(g_session_lock);
      r->session = g_open_session;
    }
    if (!r->panel || r->session == 0) {
      let_go(r);
      return nullptr;
    }
  }
  read_reports(*r);
  if (r->ended.ok()) r->ended.signal();
  let_go(r);
  return nullptr;
}

void simulate_key(int32_t fd, int32_t code) {
  frontpanel::inject_key(fd, static_cast<uint16_t>(code & 0xFFFF));
}

}  // extern "C"
