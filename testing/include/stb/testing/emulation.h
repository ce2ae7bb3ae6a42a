// Whether this test program runs under user-mode emulation (the 32-bit ARM
// build's tests run under qemu-arm, see cmake/toolchains/armhf-linux.cmake).
// The emulator stands between the program and the kernel, and a few kernel
// behaviours differ there: a test that depends on one says so in its output
// (e.g. GTEST_SKIP() << ...) instead of failing or staying silent.
#pragma once

#include <cstdlib>

namespace stb::testing {

// The emulator's name ("qemu-arm"), or nullptr on the build machine itself.
inline const char* emulator() {
  const char* name = std::getenv("STB_EMULATOR");
  return name != nullptr && name[0] != '\0' ? name : nullptr;
}

}  // namespace stb::testing
