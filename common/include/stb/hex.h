// Hexadecimal digits as numbers, for the tools' arguments and settings
// (MAC addresses, keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace stb {

// The value of one hexadecimal digit of either case, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `digits` hexadecimal digits (at most 16) as a number.
inline bool parse_hex(const char* text, std::size_t digits, uint64_t* out) {
  if (text == nullptr || digits > 16 || std::strlen(text) != digits) return false;
  uint64_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hex_value(text[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace stb
