// Helpers of the host directory suites.
#pragma once

#include "hostdir_int.h"

#include <stb/testing/child.h>
#include <stb/testing/faults.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace hostdir::testing {

// The directory's globals only ever go 0 -> 1 -> 2, so every test that
// starts it runs `body` in a child process; the parent never starts it.
using stb::testing::in_child;

// The store file and its directory, as the box paths the library uses.
constexpr char kStore[] = "/data/data/com.example.quorel/csvc.dat";
constexpr char kStoreDir[] = "/data/data/com.example.quorel";

// The start-up of qvcsvc_init without its refresh worker, which would ask
// the stored hosts over the network while the test looks at the table.
// Every step runs, as in qvcsvc_init; true when each gave 0.
inline bool start_served() {
  bool ok = qvcsvc_init_1() == 0;
  for (ServiceType t : {5u, 11u, 12u, 13u, 21u, 15u}) ok = qvcsvc_enable(t, 1) == 0 && ok;
  return qvcsvc_init_2() == 0 && ok;
}

// One call that a path makes: the nth of its kind, at position `at` of all
// its calls.
struct Step {
  stb::testing::Call call;
  unsigned nth;
  size_t at;
};

// The calls other than allocations that `path` makes in a child process
// once `setup` has run, in order. Walking them instead of a written list
// covers a call that the code gains later.
template <typename Setup, typename Path>
std::vector<Step> traced_steps(Setup setup, Path path) {
  using stb::testing::Call;
  const std::string trace = stb::testing::output_of_child([&](int fd) {
    setup();
    stb::testing::reset_faults();
    path();
    std::string bytes;
    for (Call c : stb::testing::call_trace()) bytes.push_back(static_cast<char>(c));
    (void)!::write(fd, bytes.data(), bytes.size());
  });
  std::vector<Step> steps;
  unsigned seen[static_cast<int>(Call::count_)] = {};
  for (size_t at = 0; at < trace.size(); ++at) {
    const auto c = static_cast<Call>(trace[at]);
    steps.push_back({c, ++seen[static_cast<int>(c)], at});
  }
  return steps;
}

inline HostRecord record(uint32_t type, uint16_t port, uint32_t protocol, uint32_t flags, const std::string& host) {
  HostRecord r{};
  r.bits = make_bits(type, port, protocol, flags);
  std::snprintf(r.host, sizeof r.host, "%s", host.c_str());
  return r;
}

// An entry as the store holds it: the 4-byte word, the host, its terminator.
// The host is taken as it is (it may be longer than a record holds).
inline std::string serialized(uint32_t bits, const std::string& host) {
  return std::string(reinterpret_cast<const char*>(&bits), 4) + host + std::string(1, '\0');
}
inline std::string serialized(const HostRecord& r) { return serialized(r.bits, r.host); }

// A store file around `content`, enciphered and summed with the library's
// own routines (whole blocks enciphered, the tail zero-filled). `area` is
// what the data area holds: the content itself, or a codec output of another
// length, then announced as the compressed length.
inline std::string store_file(const std::string& content, std::string area, bool packed) {
  const uint32_t crc = qvcsvc_crc32(content.data(), static_cast<int32_t>(content.size()));
  const uint32_t header[] = {packed ? static_cast<uint32_t>(area.size()) : 0u,
                             static_cast<uint32_t>(content.size()), crc >> 16, crc & 0xFFFF};
  std::string file;
  for (uint32_t half : header) {
    file.push_back(static_cast<char>(half >> 8));
    file.push_back(static_cast<char>(half));
  }
  qvcsvc_nvm_crypt(area.data(), area.data(), static_cast<uint32_t>(area.size() / 16 * 16), 1);
  area.resize((area.size() + 15) / 16 * 16, '\0');
  return file + area;
}
// The store file the library writes for `content` (no fixed capacity).
inline std::string store_file(const std::string& content) { return store_file(content, content, false); }

inline HostEntry entry(uint8_t protocol, uint16_t port, const std::string& host) {
  HostEntry e{};
  e.protocol = protocol;
  e.port = port;
  std::snprintf(e.host, sizeof e.host, "%s", host.c_str());
  return e;
}

// A ready directory serving `types` (besides "self") with exactly `records`
// in its table, in this slot order.
inline void start_with(std::initializer_list<ServiceType> types, std::initializer_list<HostRecord> records) {
  ASSERT_EQ(0, qvcsvc_init_1());
  for (ServiceType t : types) ASSERT_EQ(0, qvcsvc_enable(t, 1));
  ASSERT_EQ(0, qvcsvc_init_2());
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  for (const HostRecord& r : records) ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
}

// The live-or-not records of the table, in slot order, as "type:host:port" texts.
inline std::vector<std::string> entries_of(const HostTable& t) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < t.slot_count; ++i) {
    const HostRecord& r = t.slots[i];
    if (is_free(r)) continue;
    out.push_back(std::to_string(type_of(r)) + ":" + r.host + ":" + std::to_string(port_of(r)));
  }
  return out;
}

inline std::vector<std::string> hosts_of(const HostEntry* e, int32_t n) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < n; ++i) out.push_back(std::string(e[i].host) + ":" + std::to_string(e[i].port));
  return out;
}

}  // namespace hostdir::testing
