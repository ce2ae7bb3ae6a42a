// Helpers of the host directory suites.
#pragma once

#include "hostdir_int.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace hostdir::testing {

// The directory's globals only ever go 0 -> 1 -> 2, so every test that
// starts it runs `body` in a child process; the parent never starts it.
template <typename Body>
void in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed (status " << status << ")";
}

inline HostRecord record(uint32_t type, uint16_t port, uint32_t protocol, uint32_t flags, const std::string& host) {
  HostRecord r{};
  r.bits = make_bits(type, port, protocol, flags);
  std::snprintf(r.host, sizeof r.host, "%s", host.c_str());
  return r;
}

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
