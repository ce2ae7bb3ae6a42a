// The command-line conventions of every tool of this tree:
//   --help      usage on standard output, exit 0
//   --version   "<tool> <version>" on standard output, exit 0
//   a wrong call: "<tool>: <cause>: <value>" and the usage on standard error,
//                 exit 2, before anything is done
//   a failure while working: "<tool>: <cause>" on standard error, exit 1
//   "-" where a file is read: standard input
// Numbers are parsed strictly: decimal digits only, within their range.
#pragma once

#include <stb/version.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stb::cli {

inline constexpr int kUsageExit = 2;
inline constexpr int kFailureExit = 1;

struct Tool {
  const char* name;
  // The whole usage text, ending with a newline.
  const char* usage;
};

inline bool is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

// Prints the usage (--help) or the version (--version) and exits 0 when
// `arg` asks for one of them.
inline void help_or_version(const Tool& tool, const char* arg) {
  if (is(arg, "--help") || is(arg, "-h")) {
    std::fputs(tool.usage, stdout);
    std::exit(0);
  }
  if (is(arg, "--version")) {
    std::printf("%s %s\n", tool.name, STB_VERSION);
    std::exit(0);
  }
}

namespace detail {

// "<tool>: <message>" on standard error, without a newline.
inline void vsay(const Tool& tool, const char* fmt, va_list args) {
  std::fprintf(stderr, "%s: ", tool.name);
  std::vfprintf(stderr, fmt, args);
}

}  // namespace detail

// A wrong call: the cause, then the usage, on standard error; exit 2.
[[noreturn]] inline void usage_error(const Tool& tool, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void usage_error(const Tool& tool, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  detail::vsay(tool, fmt, args);
  va_end(args);
  std::fprintf(stderr, "\n%s", tool.usage);
  std::exit(kUsageExit);
}

// A failure while working: the cause on standard error, exit 1.
[[noreturn]] inline void fail(const Tool& tool, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void fail(const Tool& tool, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  detail::vsay(tool, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(kFailureExit);
}

// Parses `text` as a decimal number in [min, max]: digits only (no sign,
// space, base prefix or trailing text), no overflow.
inline bool parse_number(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// Opens `path` for reading; "-" is standard input. Null on failure (errno set).
inline FILE* open_input(const char* path) {
  if (is(path, "-")) return stdin;
  return std::fopen(path, "rbe");
}

}  // namespace stb::cli
