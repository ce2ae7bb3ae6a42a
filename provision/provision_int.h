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

}  // namespace stb::provision
