// The provisioning reply's JSON layer: the harness seals and frames the text
// with the envelope's own helpers, so the input reaches the members. Input:
// one byte of storage faults (bit 0: the serial's write fails, bit 1: the
// MAC's), then the reply text as the server would seal it (texts longer than
// the envelope takes are framed all the same, and must be refused).
#include "reply_check.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stb::fuzz::scratch_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stb::provision;
  if (size < 1 || size > 1 + kSealedMax + 64) return 0;
  const bool serial_fails = (data[0] & 1) != 0;
  const bool mac_fails = (data[0] & 2) != 0;
  const std::size_t len = size - 1;

  // Zeros after the text up to the next block, and the 16 bytes that seal
  // clears when the text ends on a block.
  std::vector<unsigned char> text(len + 2 * kBlock, 0);
  if (len > 0) std::memcpy(text.data(), data + 1, len);
  std::vector<unsigned char> frame(kFrameHeader + len + kBlock, 0);
  const int32_t n = seal(text.data(), static_cast<int32_t>(len), frame.data() + kFrameHeader);
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) == (len + kBlock - 1) / kBlock * kBlock, "sealed %d of %zu", n, len);
  put_frame_length(frame.data(), static_cast<std::size_t>(n));
  frame.resize(kFrameHeader + static_cast<std::size_t>(n));

  if (static_cast<std::size_t>(n) <= kSealedMax) {
    // The envelope gives the text back up to its first zero byte.
    unsigned char opened[kSealedMax + 1] = {};
    open(frame.data() + kFrameHeader, n, opened);
    const std::size_t text_len = strnlen(reinterpret_cast<const char*>(data + 1), len);
    FUZZ_CHECK(std::strlen(reinterpret_cast<char*>(opened)) == text_len &&
                   std::memcmp(opened, data + 1, text_len) == 0,
               "the envelope did not give the sealed text back");
  }
  reply_fuzz::check_reply(frame.data(), frame.size(), serial_fails, mac_fails);
  return 0;
}
