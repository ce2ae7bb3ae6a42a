// The benchmarks restart the directory within one process, which the
// library itself never does: they drop its state back to 0 by hand.
#pragma once

#include "hostdir_int.h"

#include <cstdio>
#include <string>

namespace hostdir::bench {

inline void reset_directory() {
  if (gs_qvcsvc_state != 0) qvcsvc_mutex(3);
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  gs_qvcsvc_state = 0;
}

inline HostRecord make(uint32_t type, uint16_t port, uint32_t flags, const std::string& host) {
  HostRecord r{};
  r.bits = make_bits(type, port, CSVC_PROTO_HTTP, CSVC_INUSE | flags);
  std::snprintf(r.host, sizeof r.host, "%s", host.c_str());
  return r;
}

// The JSON of a bootstrap answer of 100 hosts over the types qvcsvc_init
// serves: 16 "self" hosts on ports 8000.., then 14 of each other type.
inline std::string hundred_hosts() {
  static const char* const kTypes[] = {"self", "fw_delta", "tv_juliet", "tv_kilo", "tv_lima", "app_november",
                                       "app_tango"};
  std::string json = R"({"update_at":"2024-05-01 10:00:00","reconnect":3600)";
  int host = 0;
  for (int t = 0; t < 7; ++t) {
    json += std::string(",\"") + kTypes[t] + "\":[";
    const int n = t == 0 ? 16 : 14;  // 16 + 6 * 14 = 100
    for (int i = 0; i < n; ++i, ++host) {
      if (i > 0) json += ",";
      json += R"({"id":)" + std::to_string(host) + R"(,"addr":"host-)" + std::to_string(host) +
              R"(.cdn.example.net","port":)" + std::to_string(8000 + i) + R"(,"type":"http","status":true})";
    }
    json += "]";
  }
  return json + "}";
}

}  // namespace hostdir::bench
