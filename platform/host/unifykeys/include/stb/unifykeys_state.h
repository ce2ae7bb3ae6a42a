// The unifykeys driver double keeps its keys in "<state>/keys", one
// "NAME VALUE" line a key, both hexadecimal ("-" for an empty text), so that
// names and values may hold any byte. The double writes the file, tests read
// it back through these two functions.
#pragma once

#include <cstddef>
#include <string>

namespace stb::unifykeys_state {

inline std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace stb::unifykeys_state
