// Interposers of the calls that stb/testing/faults.h can fail. Each finds
// the next definition (the C library's, or a sanitizer's interceptor) with
// dlsym(RTLD_NEXT), so instrumented builds keep their own bookkeeping.
// The fortified inline wrappers of read and fread would clash with the
// definitions here.
#undef _FORTIFY_SOURCE
// With 64-bit file offsets on a 32-bit system the headers name open64 for
// open, and the two definitions below would be one symbol twice.
#undef _FILE_OFFSET_BITS
#include <stb/testing/faults.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stb::testing {
namespace {

constexpr int kCalls = static_cast<int>(Call::count_);

struct Arm {
  std::atomic<unsigned> seen{0};
  std::atomic<unsigned> nth{0};  // 0: disarmed
  std::atomic<unsigned> times{0};
  std::atomic<int> error{0};
  std::atomic<bool> short_write{false};
  std::atomic<bool> cut{false};
  std::atomic<unsigned> every{0};  // 0: no periodic failures
};
Arm g_arms[kCalls];

// The one held call: which kind, its number among that kind's calls, and
// whether it waits (held) and may go on (released).
struct Hold {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  std::atomic<int> call{-1};
  std::atomic<unsigned> at{0};
  bool held = false;
  bool released = false;
};
Hold g_hold;

void hold_here() {
  pthread_mutex_lock(&g_hold.lock);
  g_hold.held = true;
  pthread_cond_broadcast(&g_hold.changed);
  while (!g_hold.released) pthread_cond_wait(&g_hold.changed, &g_hold.lock);
  g_hold.held = false;
  g_hold.call.store(-1);
  pthread_mutex_unlock(&g_hold.lock);
}

constexpr unsigned kTraceMax = 4096;
std::atomic<unsigned char> g_trace[kTraceMax];
std::atomic<unsigned> g_trace_len{0};

// Files written while a cut is armed, so that the cut can drop what never
// reached the storage. Fixed slots: the heap may be failing too.
struct Written {
  int fd = -1;
  bool dirty = false;
  off_t synced = 0;
  char path[512] = {};
};
Written g_written[64];
pthread_mutex_t g_written_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_tracking{false};

[[noreturn]] void power_cut() {
  pthread_mutex_lock(&g_written_lock);
  for (const Written& w : g_written) {
    if (w.dirty && w.path[0] != '\0') (void)!::truncate(w.path, w.synced);
  }
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

void track_open(int fd, const char* path, int flags) {
  if (fd < 0 || !g_tracking.load() || (flags & (O_WRONLY | O_RDWR)) == 0 || path == nullptr) return;
  if (std::strlen(path) >= sizeof Written::path) return;
  pthread_mutex_lock(&g_written_lock);
  for (Written& w : g_written) {
    if (w.fd >= 0 && w.fd != fd) continue;
    if (w.fd < 0 && w.path[0] != '\0' && std::strcmp(w.path, path) != 0) continue;
    w.fd = fd;
    w.dirty = false;
    w.synced = size_of(fd);
    std::strcpy(w.path, path);
    break;
  }
  pthread_mutex_unlock(&g_written_lock);
}

// What happened to a tracked descriptor: written, synced or closed.
enum class Event { write, sync, close };
void track(int fd, Event e) {
  if (!g_tracking.load()) return;
  pthread_mutex_lock(&g_written_lock);
  for (Written& w : g_written) {
    if (w.fd != fd) continue;
    if (e == Event::write) w.dirty = true;
    if (e == Event::sync) {
      w.dirty = false;
      w.synced = size_of(fd);
    }
    if (e == Event::close) w.fd = -1;
  }
  pthread_mutex_unlock(&g_written_lock);
}

void track_rename(const char* from, const char* to) {
  if (!g_tracking.load() || std::strlen(to) >= sizeof Written::path) return;
  pthread_mutex_lock(&g_written_lock);
  for (Written& w : g_written) {
    if (std::strcmp(w.path, to) == 0) w.path[0] = '\0';  // replaced
  }
  for (Written& w : g_written) {
    if (std::strcmp(w.path, from) == 0) std::strcpy(w.path, to);
  }
  pthread_mutex_unlock(&g_written_lock);
}

// Counts the call; true when this one is to fail (errno is then set). An
// armed cut ends the process here instead.
bool fails(Call call) {
  if (call != Call::alloc) {
    const unsigned at = g_trace_len.fetch_add(1, std::memory_order_relaxed);
    if (at < kTraceMax) g_trace[at].store(static_cast<unsigned char>(call), std::memory_order_relaxed);
  }
  Arm& a = g_arms[static_cast<int>(call)];
  const unsigned n = a.seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_hold.call.load() == static_cast<int>(call) && g_hold.at.load() == n) hold_here();
  const unsigned every = a.every.load(std::memory_order_relaxed);
  if (every != 0 && n % every == 0) {
    errno = a.error.load(std::memory_order_relaxed);
    return true;
  }
  const unsigned nth = a.nth.load(std::memory_order_relaxed);
  if (nth == 0 || n < nth || n - nth >= a.times.load(std::memory_order_relaxed)) return false;
  if (a.cut.load(std::memory_order_relaxed)) power_cut();
  errno = a.error.load(std::memory_order_relaxed);
  return true;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// dlsym may itself allocate before the heap functions are found: such
// early requests are served from here and never freed.
alignas(std::max_align_t) char g_early[8192];
std::atomic<size_t> g_early_used{0};
void* early(size_t n) {
  n = (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
  const size_t at = g_early_used.fetch_add(n);
  return at + n <= sizeof g_early ? g_early + at : nullptr;
}
thread_local bool t_resolving = false;

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
std::atomic<MallocFn> g_malloc{nullptr};
std::atomic<CallocFn> g_calloc{nullptr};
std::atomic<ReallocFn> g_realloc{nullptr};

template <typename Fn>
Fn heap_fn(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr && !t_resolving) {
    t_resolving = true;
    fn = next<Fn>(name);
    t_resolving = false;
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

void fail_call(Call call, unsigned nth, int error, unsigned times, bool short_write) {
  Arm& a = g_arms[static_cast<int>(call)];
  a.nth.store(0);
  a.seen.store(0);
  a.times.store(times);
  a.error.store(error);
  a.short_write.store(short_write);
  a.cut.store(false);
  a.every.store(0);
  a.nth.store(nth);
}

void fail_every(Call call, unsigned period, int error) {
  fail_call(call, 0, error);  // nth 0: no single failure, the count restarted
  g_arms[static_cast<int>(call)].every.store(period);
}

void hold_call(Call call, unsigned nth) {
  pthread_mutex_lock(&g_hold.lock);
  g_hold.released = false;
  g_hold.at.store(g_arms[static_cast<int>(call)].seen.load() + nth);
  g_hold.call.store(static_cast<int>(call));
  pthread_mutex_unlock(&g_hold.lock);
}

void wait_held() {
  pthread_mutex_lock(&g_hold.lock);
  while (!g_hold.held) pthread_cond_wait(&g_hold.changed, &g_hold.lock);
  pthread_mutex_unlock(&g_hold.lock);
}

void release_held() {
  pthread_mutex_lock(&g_hold.lock);
  g_hold.released = true;
  pthread_cond_broadcast(&g_hold.changed);
  pthread_mutex_unlock(&g_hold.lock);
}

void cut_at(Call call, unsigned nth) {
  pthread_mutex_lock(&g_written_lock);
  for (Written& w : g_written) w = Written{};
  pthread_mutex_unlock(&g_written_lock);
  g_tracking.store(true);
  fail_call(call, nth);
  g_arms[static_cast<int>(call)].cut.store(true);
}

unsigned calls_of(Call call) { return g_arms[static_cast<int>(call)].seen.load(); }

std::vector<Call> call_trace() {
  std::vector<Call> calls;
  const unsigned n = std::min(g_trace_len.load(), kTraceMax);
  for (unsigned i = 0; i < n; ++i) calls.push_back(static_cast<Call>(g_trace[i].load()));
  return calls;
}

void reset_faults() {
  release_held();
  g_hold.call.store(-1);
  for (Arm& a : g_arms) {
    a.nth.store(0);
    a.every.store(0);
    a.seen.store(0);
    a.short_write.store(false);
    a.cut.store(false);
  }
  g_trace_len.store(0);
  g_tracking.store(false);
}

}  // namespace stb::testing

using stb::testing::Call;
using stb::testing::Event;
using stb::testing::fails;
using stb::testing::next;
using stb::testing::track;

extern "C" {

// open(2) and its large-file twin: the mode argument is there with O_CREAT
// or O_TMPFILE only.
using OpenFn = int (*)(const char*, int, ...);

static int open_through(OpenFn real, const char* path, int flags, va_list ap) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = has_mode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  if (fails(Call::open)) return -1;
  const int fd = real(path, flags, mode);
  stb::testing::track_open(fd, path, flags);
  return fd;
}

int open(const char* path, int flags, ...) {
  static const auto real = next<OpenFn>("open");
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through(real, path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<OpenFn>("open64");
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through(real, path, flags, ap);
  va_end(ap);
  return fd;
}

FILE* fopen(const char* path, const char* mode) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  if (fails(Call::fopen)) return nullptr;
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  if (fails(Call::fopen)) return nullptr;
  return real(path, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (fails(Call::read)) return -1;
  return real(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buf_size) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
  if (fails(Call::read)) return -1;
  return real(fd, buf, n, buf_size);
}

// A failed fread leaves the stream's error flag set, as a read error of the
// file does, so that ferror() tells it from the end of the file.
static void set_stream_error(FILE* f) {
#if defined(__GLIBC__)
  if (f != nullptr) f->_flags |= _IO_ERR_SEEN;
#else
  (void)f;
#endif
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  static const auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
  if (fails(Call::read)) {
    set_stream_error(f);
    return 0;
  }
  return real(buf, size, n, f);
}

size_t __fread_chk(void* buf, size_t buf_size, size_t size, size_t n, FILE* f) {
  static const auto real = next<size_t (*)(void*, size_t, size_t, size_t, FILE*)>("__fread_chk");
  if (fails(Call::read)) {
    set_stream_error(f);
    return 0;
  }
  return real(buf, buf_size, size, n, f);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fails(Call::write)) {
    if (!stb::testing::g_arms[static_cast<int>(Call::write)].short_write.load()) return -1;
    if (n > 1) n /= 2;
  }
  const ssize_t r = real(fd, buf, n);
  if (r > 0) track(fd, Event::write);
  return r;
}

static int sync_through(int (*real)(int), int fd) {
  if (fails(Call::fsync)) return -1;
  const int r = real(fd);
  if (r == 0) track(fd, Event::sync);
  return r;
}

// The syncs are also the ones of shared libraries a suite links (SQLite's
// commit): exported, so their calls reach these too.
__attribute__((visibility("default"))) int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  return sync_through(real, fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  return sync_through(real, fd);
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  track(fd, Event::close);
  // A failing close still releases the descriptor, as on Linux.
  if (fails(Call::close)) {
    const int err = errno;
    real(fd);
    errno = err;
    return -1;
  }
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (fails(Call::rename)) return -1;
  const int r = real(from, to);
  if (r == 0) stb::testing::track_rename(from, to);
  return r;
}

void* malloc(size_t n) {
  const auto real = stb::testing::heap_fn(stb::testing::g_malloc, "malloc");
  if (real == nullptr) return stb::testing::early(n);
  if (fails(Call::alloc)) return nullptr;
  return real(n);
}

void* calloc(size_t n, size_t size) {
  const auto real = stb::testing::heap_fn(stb::testing::g_calloc, "calloc");
  if (real == nullptr) return stb::testing::early(n * size);  // static, hence zeroed
  if (fails(Call::alloc)) return nullptr;
  return real(n, size);
}

void* realloc(void* p, size_t n) {
  const auto real = stb::testing::heap_fn(stb::testing::g_realloc, "realloc");
  if (real == nullptr) return nullptr;
  if (fails(Call::alloc)) return nullptr;
  return real(p, n);
}

}  // extern "C"
