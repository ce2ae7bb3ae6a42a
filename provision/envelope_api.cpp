// The exported envelope functions of both libraries.
#include "envelope.h"

#include <provision/provision.h>
#include <stb/export.h>

extern "C" STB_EXPORT int32_t encrypt(unsigned char* text, int32_t len, unsigned char* out) {
  return stb::provision::seal(text, len, out);
}

// With n of 40, two blocks are opened, 32 bytes are written and the last 8 sealed bytes are
// ignored.
extern "C" STB_EXPORT int32_t decrypt(const unsigned char* sealed, int32_t n, unsigned char* out) {
  return stb::provision::open(sealed, n, out);
}
