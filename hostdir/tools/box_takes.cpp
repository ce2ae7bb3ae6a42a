#include "box_takes.h"

#include <memory>
#include <vector>

#include "hostdir_int.h"
#include "net_int.h"

namespace hostdir::tools {

bool box_takes(const std::string& body, BoxTakes* out) {
  *out = BoxTakes{};
  qvcsvc_init_1();
  for (ServiceType t : kServedTypes) qvcsvc_enable(t, 1);
  // The decoding works in place, as on the box.
  std::vector<char> text(body.begin(), body.end());
  text.push_back('\0');
  auto parsed = std::make_unique<net::ParsedResponse>();
  net::decode_response(text.data(), *parsed);
  HostTable scratch{};
  bool complete = true;
  for (uint32_t i = 0; i < parsed->size; ++i) {
    const int32_t r = qvcsvc_table_merge(&scratch, &parsed->records[i]);
    // The records are valid: anything but 0 is a table that could not grow.
    if (r == 0) {
      ++out->accepted;
    } else {
      complete = false;
    }
  }
  for (uint32_t i = 0; i < scratch.slot_count; ++i) {
    if (is_valid(scratch.slots[i])) ++out->hosts[type_of(scratch.slots[i])];
  }
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &scratch, 0);
  return complete;
}

}  // namespace hostdir::tools
