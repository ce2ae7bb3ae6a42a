// The provisioning envelope: AES-128-ECB under the envelope key, zero padded
// to whole blocks, framed in byte arrays by a 2-byte big-endian length. Used
// by both libraries and by the factory tools.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stb::provision {

inline constexpr std::size_t kBlock = 16;
// Most sealed bytes a framed message carries, and the frame's length bytes.
inline constexpr std::size_t kSealedMax = 512;
inline constexpr std::size_t kFrameHeader = 2;
inline constexpr std::size_t kFrameMax = kFrameHeader + kSealedMax;

// Seals `len` bytes of `text` (zeros after them up to the next block; when
// `len` is a multiple of 16 the 16 bytes at `len` are cleared) into `out`.
// Returns the sealed length, 16 * ceil(len / 16); 0 for a negative length.
int32_t seal(unsigned char* text, int32_t len, unsigned char* out);

// Opens the whole blocks of `n` sealed bytes into the zero-filled `out`.
// Returns the opened text's length up to its first zero byte.
int32_t open(const unsigned char* sealed, int32_t n, unsigned char* out);

// The same under a key given at run time (the factory service reads its key
// from its configuration); seal and open use the build's key.
int32_t seal_with(const unsigned char (&key)[kBlock], unsigned char* text, int32_t len, unsigned char* out);
int32_t open_with(const unsigned char (&key)[kBlock], const unsigned char* sealed, int32_t n, unsigned char* out);

// Frame header helpers.
inline void put_frame_length(unsigned char* frame, std::size_t n) {
  frame[0] = static_cast<unsigned char>((n >> 8) & 0xff);
  frame[1] = static_cast<unsigned char>(n & 0xff);
}
inline std::size_t frame_length(const unsigned char* frame) {
  return (static_cast<std::size_t>(frame[0]) << 8) | frame[1];
}

}  // namespace stb::provision
