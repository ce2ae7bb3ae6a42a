// Host stand-in for the Android log library.
#include <android/log.h>
#include <stb/log_capture.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define STB_LOG_EXPORT __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
stb_log_sink g_sink = nullptr;
void* g_context = nullptr;

char priority_letter(int prio) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio < 9) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" STB_LOG_EXPORT void stb_log_set_sink(stb_log_sink sink, void* context) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sink = sink;
  g_context = context;
}

extern "C" STB_LOG_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (fmt == nullptr) return -1;
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  if (tag == nullptr) tag = "";

  std::string shown = text;
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();

  std::lock_guard<std::mutex> hold(g_lock);
  std::fprintf(stderr, "%c/%s: %s\n", priority_letter(prio), tag, shown.c_str());
  if (const char* path = std::getenv("STB_LOG_FILE"); path != nullptr && *path != '\0') {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%d %s\t%s\n", prio, tag, shown.c_str());
      std::fclose(f);
    }
  }
  if (g_sink != nullptr) g_sink(g_context, prio, tag, text.c_str());
  return static_cast<int>(text.size());
}
