// The local command channel's frame reader over a stream of arbitrary bytes.
// Input: one byte choosing the caller's buffer size, then the stream the peer
// sends. Frames are read until the reader refuses; each must match what the
// stream says (a 4-byte length in host order, then that many bytes), and
// the buffer is exactly the caller's size, so ASan sees any write beyond it.
#include <keybridge/keybridge.h>
#include <stb/testing/fuzz.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 0..255 bytes, and sometimes far more than any frame of the input.
  const uint32_t cap = data[0] == 0xff ? 65536 : data[0];
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  if (n > 60000) return 0;  // stays within one pipe buffer, written before reading

  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
  FUZZ_CHECK(::write(fds[1], stream, n) == static_cast<ssize_t>(n), "pipe write");
  ::close(fds[1]);

  std::unique_ptr<uint8_t[]> buf(new uint8_t[cap == 0 ? 1 : cap]);
  size_t at = 0;
  for (;;) {
    uint32_t len = cap;
    const int32_t rc = qvcom_local_get_cmd(fds[0], buf.get(), &len);
    // What the stream holds at this point.
    uint32_t want = 0;
    const bool has_length = n - at >= sizeof want;
    if (has_length) std::memcpy(&want, stream + at, sizeof want);
    const bool fits = has_length && want <= cap;
    const bool whole = fits && n - at - sizeof want >= want;
    if (rc != 0) {
      FUZZ_CHECK(!whole, "a whole frame of %u bytes at %zu was refused", want, at);
      break;
    }
    FUZZ_CHECK(whole, "a frame was read where the stream holds none at %zu", at);
    FUZZ_CHECK(len == want, "length %u, the frame says %u", len, want);
    FUZZ_CHECK(std::memcmp(buf.get(), stream + at + sizeof want, want) == 0, "payload differs at %zu", at);
    at += sizeof want + want;
  }
  ::close(fds[0]);
  return 0;
}
