/*
 * Builds a source-location tag and the formatted message in fixed stack buffers, then hands both
 * to the Android log in one call.
 */
#include <stb/debug_log.h>

#include <stb/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace stb {

void debug_tag(char* tag, const char* module, const char* function, int line) {
  std::memset(tag, 0, kDebugTagSize);
  std::snprintf(tag, kDebugTagSize, "<%s %s: %s : %d>", "TAVDEBUG", module, function, line);
}

void debug_log(const char* module, const char* function, int line, const char* fmt, ...) {
  char tag[kDebugTagSize];
  debug_tag(tag, module, function, line);
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // A message longer than 1023 bytes is cut there, leaving room for the terminator.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The text is already expanded, so it goes through "%s": a percent sign left in it is not read
  // as a conversion.
  __android_log_print(ANDROID_LOG_INFO, tag, "%s", text);
}

}  // namespace stb
