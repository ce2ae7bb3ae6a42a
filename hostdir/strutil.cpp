// Small text helpers of the bootstrap exchange and the response decoding.
#include <cstring>

#include <hostdir/qvcsvc_net.h>
#include "stb/export.h"

namespace {

// Whitespace of the POSIX locale; bytes of 0x80 and above are not.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Inlined in every build type: it runs once per character of a body.
inline __attribute__((always_inline)) int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

STB_EXPORT int32_t qvcsvc_str_to_hex(const char* text, unsigned char* out) {
  if (text == nullptr) return 0;
  const int32_t n = static_cast<int32_t>(std::strlen(text) / 2);
  if (out == nullptr) return n;
  for (int32_t k = 0; k < n; ++k) {
    // Both characters are read before byte k is written, so `out` may be
    // `text` itself. A pair that is not hexadecimal gives 0.
    const int hi = hex_digit(text[2 * k]);
    const int lo = hex_digit(text[2 * k + 1]);
    out[k] = hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi << 4 | lo);
  }
  return n;
}

STB_EXPORT char* qvcsvc_str_gets(char* line, int size, const char** cursor) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return nullptr;
  if (line == nullptr || size < 1) return nullptr;
  const char* p = *cursor;
  int stored = 0;
  for (; *p != '\0' && *p != '\n'; ++p) {
    if (*p == '\r') continue;
    if (stored < size - 1) line[stored++] = *p;
  }
  line[stored] = '\0';
  if (*p == '\n') ++p;
  *cursor = p;
  return line;
}

STB_EXPORT char* qvcsvc_str_trim_right(char* text) {
  if (text == nullptr) return nullptr;
  for (size_t n = std::strlen(text); n > 0 && is_space(text[n - 1]); --n) text[n - 1] = '\0';
  return text;
}

STB_EXPORT char* qvcsvc_str_trim_left(char* text) {
  if (text == nullptr) return nullptr;
  size_t lead = 0;
  while (is_space(text[lead])) ++lead;
  if (lead == 0) return text;
  const size_t len = std::strlen(text);
  std::memmove(text, text + lead, len - lead);
  std::memset(text + len - lead, 0, lead);
  return text;
}

STB_EXPORT char* qvcsvc_str_trim(char* text) {
  return qvcsvc_str_trim_left(qvcsvc_str_trim_right(text));
}

STB_EXPORT int32_t qvcsvc_str_split(char* text, int sep, char** left, char** right) {
  if (text == nullptr) return -1;
  char* at = std::strchr(text, sep);
  if (at == nullptr || sep == '\0') return 1;
  *at = '\0';
  qvcsvc_str_trim(text);
  qvcsvc_str_trim(at + 1);
  if (left != nullptr) *left = text;
  if (right != nullptr) *right = at + 1;
  return 0;
}

}  // extern "C"
