// The provisioning reply as the Java side hands it over: arbitrary bytes as
// the framed envelope (2-byte length, sealed bytes). A refused frame writes
// nothing; an accepted one does what its opened text says (reply_check.h).
#include "reply_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stb::fuzz::scratch_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  reply_fuzz::check_reply(data, size, false, false);
  return 0;
}
