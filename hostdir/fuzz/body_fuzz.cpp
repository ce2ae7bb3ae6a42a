// The bootstrap body as received: arbitrary bytes (normally hexadecimal
// text) in a buffer of exactly their size plus the terminator, decoded and
// applied to a table that already holds entries.
#include "body_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostdir_fuzz::start_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(hostdir::net::kBodyLimit)) return 0;  // the exchange takes no more
  const std::vector<HostRecord> before = hostdir_fuzz::reset_table();
  hostdir_fuzz::Body body(data, size);
  const int count = hostdir_fuzz::decode_body(body.text);
  // Hosts of a ciphertext cannot be traced back to the input here; the JSON
  // target checks that.
  hostdir_fuzz::check_table(before, count, [](const char*) { return true; });
  FUZZ_CHECK(static_cast<size_t>(count) <= size / 2 / 6, "count %d from %zu characters", count, size);
  return 0;
}
