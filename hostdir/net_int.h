// Internals of the online half of the host directory, shared by its sources
// and tested directly.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct HostEntry;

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

// The end of a successful refresh, with the table lock held: keeps only what
// the answer confirmed and marks the server that answered as the working one.
void settle_refresh(const HostEntry& answered);

// Pause of the refresh worker between cycles over the "self" hosts.
inline constexpr int kCyclePauseMs = 10000;

// The monotonic clock `ms` from now, as an absolute time for
// clock_nanosleep and condition waits on CLOCK_MONOTONIC.
struct timespec monotonic_after(uint32_t ms);

// Sleeps `ms` to a deadline on the monotonic clock: signals that end the
// sleep early neither shorten nor stretch it.
void sleep_ms(uint32_t ms);

// Reads the abort flag another thread may set; null means none.
inline bool aborted(const int* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// The bootstrap response key, built anew on each call from the constant the
// build derived from the deployment setting.
void response_key(uint8_t key[16]);

// Decodes a bootstrap body in place (hex text of an AES-128-ECB encrypted
// JSON document) and applies it to the host table. The caller holds the
// table mutex. Returns the number of records the table accepted; 0 when the
// body is ignored.
int apply_response(char* body);

}  // namespace hostdir::net
