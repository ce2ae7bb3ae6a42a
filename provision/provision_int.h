// Internals shared by the provisioning sources of both builds.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

namespace stb::provision {

// The report buffer and the longest document it takes (one byte stays zero).
inline constexpr std::size_t kReportSize = 512;
inline constexpr std::size_t kReportMax = kReportSize - 1;

// Prepares the back end's key storage once the server's reply is parsed and
// before any key is written (the sunxi build hands the reply to init).
void prepare_storage(cJSON* reply);

// Opens and applies the framed reply at `frame` (`size` bytes of array):
// 0 when every member given was stored (or the reply is a status), -1 for a
// refused frame or a failed write, -2 for an opened text that is not JSON.
int take_reply(const unsigned char* frame, std::size_t size);

}  // namespace stb::provision
