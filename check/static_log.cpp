// The log functions of a statically linked stb_check: there is no log
// library to link, and the libraries' code it carries logs next to nothing
// (the host directory's load line, which a program never triggers). A line
// that does come goes to standard error, marked with its priority and tag.
#include <stb/log.h>

#include <cstdarg>
#include <cstdio>

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
  static constexpr char kLetters[] = "??VDIWEFS";
  const char letter = prio >= 0 && prio < 9 ? kLetters[prio] : '?';
  return std::fprintf(stderr, "%c/%s: %s\n", letter, tag != nullptr ? tag : "", text != nullptr ? text : "");
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return __android_log_write(prio, tag, text);
}

int32_t __android_log_set_minimum_priority(int32_t priority) { return priority; }
int32_t __android_log_get_minimum_priority(void) { return ANDROID_LOG_DEFAULT; }
}
