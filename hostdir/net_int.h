// Internals of the host directory's network side (transport, bootstrap
// exchange, response decoding, refresh worker), shared by its sources and
// tested directly.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <hostdir/qvcsvc.h>

namespace hostdir::net {

// Fixed sizes of the bootstrap exchange.
inline constexpr int kRequestSize = 1024;      // request and response header
inline constexpr int kLineSize = 128;          // one header line
inline constexpr int kBodyLimit = 18432;       // default and largest body
inline constexpr int kBootstrapPort = 80;
inline constexpr uint32_t kConnectTimeoutMs = 5000;
inline constexpr uint32_t kSendTimeoutMs = 3000;
inline constexpr uint32_t kHeaderByteTimeoutMs = 5000;
inline constexpr uint32_t kBodyTimeoutMs = 8000;

// The body length a response header announces: the value of its last line
// named Content-Length (any letter case, spaces around the colon), 0 when no
// line names it. `header` is the terminated text the exchange received, at
// most kRequestSize bytes; lines are cut to kLineSize - 1 characters.
int parse_header(const char* header);

// The end of a successful refresh, with the table lock held: keeps only what
// the answer confirmed and marks the server that answered as the working one.
void settle_refresh(const HostEntry& answered);

// Pause of the refresh worker between cycles over the "self" hosts.
inline constexpr int kCyclePauseMs = 10000;

// Reads the abort flag another thread may set; null means none.
inline bool aborted(const int* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// The bootstrap response key, built anew on each call from the constant the
// build derived from the deployment setting.
void response_key(uint8_t key[16]);

// The records of one bootstrap response, in the order they are merged:
// types ascending, then items, then addr, ip and cname of each item.
struct ParsedResponse {
  // The densest document, {"ip":"a","addr":"b","cname":"c","port":1,"status":true}
  // repeated, spends 19 characters on each record; a body within the limit
  // decodes to kBodyLimit / 2 bytes, so every body the exchange accepts
  // fits. Records beyond a larger body's first kCapacity are dropped.
  static constexpr uint32_t kCapacity = (kBodyLimit / 2) / 18 + 1;
  uint32_t size = 0;
  uint32_t dropped = 0;
  HostRecord records[kCapacity];
  // 1: the record's host (type, port, text ignoring case) was listed before
  // within its type; only first listings steer the reordering.
  uint8_t repeated[kCapacity];
};

// Deciphers a bootstrap body in place (hex text of an AES-128-ECB encrypted
// JSON document, under a key schedule of its own) and parses it into `out`.
// Touches no shared state but the served types, which are fixed once the
// directory is ready: it runs without the table lock. An unusable body gives
// no record.
void decode_response(char* body, ParsedResponse& out);

// With the table lock held: merges the records into the host table, reorders
// each listed type to follow the response, and returns how many records the
// table accepted.
int apply_parsed(const ParsedResponse& parsed);

// What the refresh worker does with a body: decodes it without the lock,
// then applies it in one locked step, so no query sees half of it. The
// caller must not hold the table lock. Returns the accepted count; 0 when
// the body is ignored.
int apply_body(char* body);

}  // namespace hostdir::net
