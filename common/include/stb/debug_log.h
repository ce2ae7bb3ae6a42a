// The debug tag of the provisioning libraries and the key-event bridge:
// "<TAVDEBUG module: function : line>", built in a cleared 256-byte buffer.
// Lines under it go out at ANDROID_LOG_INFO with the message as the format.
#pragma once

#include <cstddef>

namespace stb {

inline constexpr std::size_t kDebugTagSize = 256;

// Fills `tag` (kDebugTagSize bytes) with the debug tag.
void debug_tag(char* tag, const char* module, const char* function, int line);

// Logs `fmt` with its arguments at ANDROID_LOG_INFO under the debug tag.
void debug_log(const char* module, const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace stb
