// Shared by the store targets: the directory as its start-up configures it
// (without the built-in list), one load of the store file per input from a
// fresh table, and the check of the table against what the file holds.
//
// The check follows the file format independently of the loader: the
// serialized entries of the content, read until the first malformed one
// (fewer than 7 bytes left, no terminator, an empty or too long host text),
// the live ones of served types merged in order, so each host keeps its
// first record and collects the flags of the later ones.
#pragma once

#include "hostdir_int.h"

#include <stb/testing/fuzz.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace hostdir_fuzz {

inline constexpr char kStoreFile[] = "/data/data/com.example.quorel/csvc.dat";

// qvcsvc_init's served types; the others are dropped by the loader.
inline void start_directory() {
  stb::fuzz::scratch_root();
  FUZZ_CHECK(qvcsvc_init_1() == 0, "init_1");
  for (ServiceType t : {5u, 11u, 12u, 13u, 21u, 15u}) FUZZ_CHECK(qvcsvc_enable(t, 1) == 0, "enable %u", t);
}

// What the table must hold after the content `content` was loaded.
inline std::vector<HostRecord> expected_entries(const uint8_t* content, size_t size) {
  std::vector<HostRecord> out;
  size_t off = 0;
  while (size - off > 6) {
    const uint8_t* text = content + off + 4;
    const void* end = std::memchr(text, 0, size - off - 4);
    if (end == nullptr) break;
    const size_t len = static_cast<const uint8_t*>(end) - text;
    if (len == 0 || len > CSVC_HOST_MAX) break;
    HostRecord r{};
    std::memcpy(&r, content + off, len + 5);
    off += len + 5;
    if (!hostdir::is_live(r) || gs_qvcsvc_enabled[hostdir::type_of(r)] == 0) continue;
    bool merged = false;
    for (HostRecord& e : out) {
      if (hostdir::same_host(e, r)) {
        e.bits |= r.bits & hostdir::kFlagsMask;
        merged = true;
        break;
      }
    }
    if (!merged) out.push_back(r);
  }
  return out;
}

// The table holds exactly `expected`, in slot order, every one of them live
// and of a served type.
inline void check_table(const std::vector<HostRecord>& expected) {
  size_t k = 0;
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    const HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (hostdir::is_free(r)) continue;
    FUZZ_CHECK(hostdir::is_live(r) && gs_qvcsvc_enabled[hostdir::type_of(r)] != 0,
               "slot %u holds an entry the loader must drop (bits %08x)", i, r.bits);
    FUZZ_CHECK(k < expected.size(), "slot %u holds an entry the file does not (%.36s)", i, r.host);
    FUZZ_CHECK(std::memcmp(&r, &expected[k], sizeof r) == 0,
               "slot %u: bits %08x host %.36s, the file gives bits %08x host %.36s", i, r.bits, r.host,
               expected[k].bits, expected[k].host);
    ++k;
  }
  FUZZ_CHECK(k == expected.size(), "%zu entries loaded, the file holds %zu", k, expected.size());
}

// Loads `file` as the store file from an empty table with nothing known of
// the store, as a fresh start-up would.
inline void load_file(const uint8_t* file, size_t size) {
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  hostdir::forget_stored_content();
  gs_qvcsvc_crc = 0;
  stb::fuzz::write_box_file(kStoreFile, file, size);
  hostdir::load_store(qvcsvc_nvm_get_size());
}

}  // namespace hostdir_fuzz
