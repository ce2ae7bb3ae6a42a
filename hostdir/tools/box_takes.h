// What a box takes from a bootstrap body, for the sealer that makes bodies
// and for stb_check, which asks the bootstrap servers of a board. It calls
// the library's own decoding and merge and links none of its code: each
// program brings them (hostdir_core's objects).
#pragma once

#include <cstdint>
#include <string>

#include <hostdir/qvcsvc.h>

namespace hostdir::tools {

// What a box takes from a body: decoded as a box started by the TV
// application decodes it (the types qvcsvc_init serves), and merged into a
// scratch table as the box merges it into its own.
struct BoxTakes {
  uint32_t hosts[CSVC_TYPE_COUNT] = {};  // the table's hosts of each type
  uint32_t accepted = 0;                 // the box's count of accepted records
};

// Fills `out` from `body` (as encode_body gave it). Sets up the directory's
// served types in this process: for a tool, not for a process with a
// directory of its own. False when memory ran out.
bool box_takes(const std::string& body, BoxTakes* out);

}  // namespace hostdir::tools
