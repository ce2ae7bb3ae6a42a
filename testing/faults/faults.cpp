// Interposers of the calls that stb/testing/faults.h can fail. Each finds
// the next definition (the C library's, or a sanitizer's interceptor) with
// dlsym(RTLD_NEXT), so instrumented builds keep their own bookkeeping.
#include <stb/testing/faults.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace stb::testing {
namespace {

constexpr int kCalls = static_cast<int>(Call::count_);

struct Arm {
  std::atomic<unsigned> seen{0};
  std::atomic<unsigned> nth{0};  // 0: disarmed
  std::atomic<unsigned> times{0};
  std::atomic<int> error{0};
  std::atomic<bool> short_write{false};
};
Arm g_arms[kCalls];

// Counts the call; true when this one is to fail (errno is then set).
bool fails(Call call) {
  Arm& a = g_arms[static_cast<int>(call)];
  const unsigned n = a.seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const unsigned nth = a.nth.load(std::memory_order_relaxed);
  if (nth == 0 || n < nth || n - nth >= a.times.load(std::memory_order_relaxed)) return false;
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
  a.nth.store(nth);
}

unsigned calls_of(Call call) { return g_arms[static_cast<int>(call)].seen.load(); }

void reset_faults() {
  for (Arm& a : g_arms) {
    a.nth.store(0);
    a.seen.store(0);
    a.short_write.store(false);
  }
}

}  // namespace stb::testing

using stb::testing::Call;
using stb::testing::fails;
using stb::testing::next;

extern "C" {

// open(2) and its large-file twin: the mode argument is there with O_CREAT
// or O_TMPFILE only.
using OpenFn = int (*)(const char*, int, ...);

static int open_through(OpenFn real, const char* path, int flags, va_list ap) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = has_mode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  if (fails(Call::open)) return -1;
  return real(path, flags, mode);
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

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fails(Call::write)) {
    if (stb::testing::g_arms[static_cast<int>(Call::write)].short_write.load() && n > 1) return real(fd, buf, n / 2);
    return -1;
  }
  return real(fd, buf, n);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (fails(Call::fsync)) return -1;
  return real(fd);
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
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
  return real(from, to);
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
