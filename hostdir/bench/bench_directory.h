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

}  // namespace hostdir::bench
