// Shared by the bootstrap body targets: a table as a running directory has
// it before a refresh, one decoding per input from that table, and the rules
// the result must keep:
// - a body that gives no record leaves the table byte for byte as it was;
// - otherwise every entry is valid; the earlier entries are all still there
//   with their host text, protocol and flags, and the only change to one is
//   that a response confirmed it (CSVC_F_DOWNLOAD and CSVC_INUSE added); the
//   entries that are new carry exactly CSVC_INUSE and CSVC_F_DOWNLOAD, are
//   of a served type, and name no host twice;
// - the count covers at least the entries that are new or confirmed.
#pragma once

#include "hostdir_int.h"
#include "net_int.h"

#include <stb/testing/fuzz.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hostdir_fuzz {

// The one call into the decoder: what the refresh worker does with a body
// it received. The decoder takes the table lock itself.
inline int decode_body(char* body) { return hostdir::net::apply_body(body); }

inline HostRecord record(uint32_t type, uint16_t port, uint32_t protocol, uint32_t flags, const char* host) {
  HostRecord r{};
  r.bits = hostdir::make_bits(type, port, protocol, flags);
  std::snprintf(r.host, sizeof r.host, "%s", host);
  return r;
}

// qvcsvc_init's served types, and the table mutex the decoder locks.
inline void start_directory() {
  stb::fuzz::scratch_root();
  FUZZ_CHECK(qvcsvc_init_1() == 0, "init_1");
  for (ServiceType t : {5u, 11u, 12u, 13u, 21u, 15u}) FUZZ_CHECK(qvcsvc_enable(t, 1) == 0, "enable %u", t);
}

// Entries a response may meet: hosts the tests' and the demo's documents
// list, in another letter case or with another protocol, one not live, one
// of a type that is not served.
inline std::vector<HostRecord> reset_table() {
  const HostRecord before[] = {
      record(1, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_NVM, "boot.example"),
      record(5, 80, CSVC_PROTO_HTTPS, CSVC_INUSE | CSVC_F_NVM, "Host.Example"),
      record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_DEFAULT, "fw.example.net"),
      record(11, 443, CSVC_PROTO_HTTPS, CSVC_F_DEFAULT, "epg.example.net"),
      record(12, 554, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_USR, "live.example.net"),
      record(6, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "a.example"),
  };
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  for (const HostRecord& r : before) FUZZ_CHECK(qvcsvc_table_merge(&gs_qvcsvc_hosts, &r) == 0, "merge");
  return std::vector<HostRecord>(gs_qvcsvc_hosts.slots, gs_qvcsvc_hosts.slots + gs_qvcsvc_hosts.slot_count);
}

// `before` is the whole table (every slot) before the decoding; `from_input`
// (may be null) tells whether a host text is one the input holds.
template <typename FromInput>
void check_table(const std::vector<HostRecord>& before, int count, FromInput from_input) {
  const HostTable& t = gs_qvcsvc_hosts;
  FUZZ_CHECK(count >= 0, "count %d", count);
  if (count == 0) {
    FUZZ_CHECK(t.slot_count == before.size() &&
                   std::memcmp(t.slots, before.data(), before.size() * sizeof(HostRecord)) == 0,
               "a body that gave no record changed the table");
    return;
  }
  std::vector<uint8_t> old_entry(t.slot_count, 0);
  int changed = 0;
  for (const HostRecord& old : before) {
    if (hostdir::is_free(old)) continue;
    uint32_t found = t.slot_count;
    for (uint32_t i = 0; i < t.slot_count && found == t.slot_count; ++i) {
      const HostRecord& r = t.slots[i];
      if (old_entry[i] == 0 && !hostdir::is_free(r) && hostdir::type_of(r) == hostdir::type_of(old) &&
          hostdir::port_of(r) == hostdir::port_of(old) && std::memcmp(r.host, old.host, sizeof r.host) == 0)
        found = i;
    }
    FUZZ_CHECK(found < t.slot_count, "the entry %.36s is gone or its host text changed", old.host);
    old_entry[found] = 1;
    const HostRecord& r = t.slots[found];
    if (r.bits != old.bits) {
      FUZZ_CHECK(r.bits == (old.bits | CSVC_F_DOWNLOAD | CSVC_INUSE), "%.36s: bits %08x became %08x", old.host,
                 old.bits, r.bits);
      ++changed;
    }
  }
  for (uint32_t i = 0; i < t.slot_count; ++i) {
    const HostRecord& r = t.slots[i];
    if (hostdir::is_free(r) || old_entry[i] != 0) continue;
    FUZZ_CHECK(hostdir::is_valid(r), "slot %u: an invalid entry (bits %08x)", i, r.bits);
    FUZZ_CHECK((r.bits & (hostdir::kFlagsMask | CSVC_INUSE)) == (CSVC_INUSE | CSVC_F_DOWNLOAD) &&
                   hostdir::protocol_of(r) <= CSVC_PROTO_MAX && (r.bits >> 31) == 0,
               "slot %u (%.36s): bits %08x", i, r.host, r.bits);
    const uint32_t type = hostdir::type_of(r);
    FUZZ_CHECK(type == CSVC_TYPE_SELF || gs_qvcsvc_enabled[type] != 0, "slot %u: type %u is not served", i, type);
    const size_t len = hostdir::host_length(r.host);
    for (size_t k = len; k < sizeof r.host; ++k) FUZZ_CHECK(r.host[k] == '\0', "slot %u: bytes after the host text", i);
    FUZZ_CHECK(from_input(r.host), "slot %u: the host %.36s is not in the input", i, r.host);
    for (uint32_t j = 0; j < t.slot_count; ++j)
      FUZZ_CHECK(j == i || hostdir::is_free(t.slots[j]) || !hostdir::same_host(r, t.slots[j]),
                 "slots %u and %u name the same host %.36s", i, j, r.host);
    ++changed;
  }
  FUZZ_CHECK(count >= changed, "count %d, but %d entries are new or confirmed", count, changed);
}

// A heap copy of exactly `n` bytes and a terminator, as the exchange hands
// a body over, so ASan sees any access beyond it.
struct Body {
  Body(const void* data, size_t n) : text(static_cast<char*>(std::malloc(n + 1))) {
    FUZZ_CHECK(text != nullptr, "out of memory");
    if (n > 0) std::memcpy(text, data, n);
    text[n] = '\0';
  }
  ~Body() { std::free(text); }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  char* text;
};

}  // namespace hostdir_fuzz
