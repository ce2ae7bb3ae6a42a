// Host stand-in for the Android log library.
#include <stb/log.h>
#include <stb/log_capture.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#define STB_LOG_EXPORT __attribute__((visibility("default")))

namespace {

// The platform library's longest line, with its terminator.
constexpr size_t kLineMax = 1024;

// A plain mutex: std::mutex reports a failed lock by throwing.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

class Hold {
 public:
  Hold() { pthread_mutex_lock(&g_lock); }
  ~Hold() { pthread_mutex_unlock(&g_lock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};
stb_log_sink g_sink = nullptr;
void* g_context = nullptr;

char priority_letter(int prio) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio < 9) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" STB_LOG_EXPORT void stb_log_set_sink(stb_log_sink sink, void* context) {
  Hold hold;
  g_sink = sink;
  g_context = context;
}

extern "C" STB_LOG_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (fmt == nullptr) return -1;
  // A fixed buffer, as the platform's library has: a line is cut at its
  // size, and logging never needs the heap (the libraries log while memory
  // runs out).
  char text[kLineMax];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) return -1;
  if (tag == nullptr) tag = "";
  const size_t len = std::strlen(text);
  // Shown without the message's own trailing newline.
  const int shown = static_cast<int>(len > 0 && text[len - 1] == '\n' ? len - 1 : len);

  Hold hold;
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
