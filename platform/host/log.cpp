// Host stand-in for the Android log library.
#include <stb/export.h>
#include <stb/log.h>
#include <stb/log_capture.h>
#include <stb/mutex_lock.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

// The platform library's longest line, with its terminator.
constexpr size_t kLineMax = 1024;

// A plain mutex: std::mutex reports a failed lock by throwing.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
stb_log_sink g_sink = nullptr;
void* g_context = nullptr;

// ANDROID_LOG_DEFAULT until a program sets one, as in the platform's library.
std::atomic<int32_t> g_minimum{ANDROID_LOG_DEFAULT};

char priority_letter(int prio) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio < 9) ? kLetters[prio] : '?';
}

// The minimum while none is set: STB_LOG_PRIORITY (a logcat priority letter,
// V D I W E F or S) for host runs, else DEBUG: the platform's library drops
// VERBOSE lines by default.
int32_t default_minimum() {
  const char* env = std::getenv("STB_LOG_PRIORITY");
  if (env != nullptr && env[0] != '\0' && env[1] == '\0') {
    static constexpr char kNames[] = "VDIWEFS";
    // Upper case; a space would become the terminator, which strchr finds.
    const char letter = static_cast<char>(env[0] & ~0x20);
    if (const char* at = letter != '\0' ? std::strchr(kNames, letter) : nullptr) {
      return static_cast<int32_t>(ANDROID_LOG_VERBOSE + (at - kNames));
    }
  }
  return ANDROID_LOG_DEBUG;
}

bool loggable(int prio) {
  int32_t minimum = g_minimum.load(std::memory_order_relaxed);
  if (minimum == ANDROID_LOG_DEFAULT) minimum = default_minimum();
  return prio >= minimum;
}

// One record: standard error, the STB_LOG_FILE file and the test sink. A
// null tag is shown as the program's name, as the platform's library does.
int emit(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = program_invocation_short_name;
  const size_t len = std::strlen(text);
  // Shown without the message's own trailing newline.
  const int shown = static_cast<int>(len > 0 && text[len - 1] == '\n' ? len - 1 : len);

  stb::MutexLock hold(g_lock);
  std::fprintf(stderr, "%c/%s: %.*s\n", priority_letter(prio), tag, shown, text);
  if (const char* path = std::getenv("STB_LOG_FILE"); path != nullptr && *path != '\0') {
    if (FILE* f = std::fopen(path, "ae")) {
      std::fprintf(f, "%d %s\t%.*s\n", prio, tag, shown, text);
      std::fclose(f);
    }
  }
  if (g_sink != nullptr) g_sink(g_context, prio, tag, text);
  return static_cast<int>(len);
}

}  // namespace

extern "C" STB_EXPORT void stb_log_set_sink(stb_log_sink sink, void* context) {
  stb::MutexLock hold(g_lock);
  g_sink = sink;
  g_context = context;
}

extern "C" STB_EXPORT int32_t __android_log_set_minimum_priority(int32_t priority) {
  return g_minimum.exchange(priority, std::memory_order_relaxed);
}

extern "C" STB_EXPORT int32_t __android_log_get_minimum_priority(void) {
  return g_minimum.load(std::memory_order_relaxed);
}

extern "C" STB_EXPORT int __android_log_write(int prio, const char* tag, const char* text) {
  if (text == nullptr) return -EINVAL;
  if (!loggable(prio)) return -EPERM;
  // Cut at the platform library's line size, as a formatted line is.
  char line[kLineMax];
  std::snprintf(line, sizeof line, "%s", text);
  return emit(prio, tag, line);
}

extern "C" STB_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (fmt == nullptr) return -1;
  if (!loggable(prio)) return -EPERM;
  // A fixed buffer, as the platform's library has: a line is cut at its
  // size, and logging never needs the heap (the libraries log while memory
  // runs out).
  char text[kLineMax];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) return -1;
  return emit(prio, tag, text);
}
