// AES-128 (FIPS-197), byte oriented. The expanded key and the CBC chain
// value are process-wide, as the exported interface promises its callers.
#include "hostdir_int.h"

#include <array>

namespace {

constexpr int kRounds = 10;
constexpr size_t kBlock = 16;

constexpr std::array<uint8_t, 256> kSbox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

constexpr std::array<uint8_t, 256> make_inverse(const std::array<uint8_t, 256>& box) {
  std::array<uint8_t, 256> inv{};
  for (size_t i = 0; i < 256; ++i) inv[box[i]] = static_cast<uint8_t>(i);
  return inv;
}
constexpr std::array<uint8_t, 256> kInvSbox = make_inverse(kSbox);

constexpr uint8_t kRcon[kRounds] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Kept between calls: the round keys of the last key given and the chain.
uint8_t g_round_keys[(kRounds + 1) * kBlock];
uint8_t g_chain[kBlock];

void expand_key(const uint8_t* key) {
  std::memcpy(g_round_keys, key, kBlock);
  for (size_t i = 4; i < 4 * (kRounds + 1); ++i) {
    uint8_t t[4];
    std::memcpy(t, &g_round_keys[(i - 1) * 4], 4);
    if (i % 4 == 0) {
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / 4 - 1]);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    }
    for (size_t j = 0; j < 4; ++j) g_round_keys[i * 4 + j] = g_round_keys[(i - 4) * 4 + j] ^ t[j];
  }
}

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
constexpr uint8_t mul(uint8_t x, uint8_t y) {
  uint8_t r = 0;
  while (y != 0) {
    if (y & 1) r ^= x;
    x = xtime(x);
    y >>= 1;
  }
  return r;
}

void add_round_key(uint8_t* s, int round) {
  for (size_t i = 0; i < kBlock; ++i) s[i] ^= g_round_keys[round * kBlock + i];
}

// The state is column-major: byte 4c + r is row r of column c.
void shift_rows(uint8_t* s, bool inverse) {
  uint8_t t[kBlock];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[4 * c + r] = s[4 * from + r];
    }
  }
  std::memcpy(s, t, kBlock);
}

void mix_columns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = static_cast<uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
    col[1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
    col[2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
    col[3] = static_cast<uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
  }
}

void inv_mix_columns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = mul(a0, 14) ^ mul(a1, 11) ^ mul(a2, 13) ^ mul(a3, 9);
    col[1] = mul(a0, 9) ^ mul(a1, 14) ^ mul(a2, 11) ^ mul(a3, 13);
    col[2] = mul(a0, 13) ^ mul(a1, 9) ^ mul(a2, 14) ^ mul(a3, 11);
    col[3] = mul(a0, 11) ^ mul(a1, 13) ^ mul(a2, 9) ^ mul(a3, 14);
  }
}

void encrypt_block(uint8_t* s) {
  add_round_key(s, 0);
  for (int round = 1; round <= kRounds; ++round) {
    for (size_t i = 0; i < kBlock; ++i) s[i] = kSbox[s[i]];
    shift_rows(s, false);
    if (round != kRounds) mix_columns(s);
    add_round_key(s, round);
  }
}

void decrypt_block(uint8_t* s) {
  add_round_key(s, kRounds);
  for (int round = kRounds - 1; round >= 0; --round) {
    shift_rows(s, true);
    for (size_t i = 0; i < kBlock; ++i) s[i] = kInvSbox[s[i]];
    add_round_key(s, round);
    if (round != 0) inv_mix_columns(s);
  }
}

void xor_block(uint8_t* dst, const uint8_t* src, size_t n = kBlock) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

extern "C" {

STB_EXPORT void AES128_ECB_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  std::memmove(output, input, kBlock);
  expand_key(key);
  encrypt_block(output);
}

STB_EXPORT void AES128_ECB_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  std::memmove(output, input, kBlock);
  expand_key(key);
  decrypt_block(output);
}

STB_EXPORT void qvcsvc_aes128_ecb_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  AES128_ECB_encrypt(input, key, output);
}

STB_EXPORT void qvcsvc_aes128_ecb_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  AES128_ECB_decrypt(input, key, output);
}

// A trailing partial block (no caller in the system passes one) is
// zero-padded and ciphered; only its `rem` bytes are written, so the output
// never reaches beyond `length` bytes.
STB_EXPORT void AES128_CBC_encrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length, const uint8_t* key,
                                          const uint8_t* iv) {
  if (key != nullptr) expand_key(key);
  if (iv != nullptr) std::memcpy(g_chain, iv, kBlock);
  const uint32_t whole = length - length % kBlock;
  for (uint32_t off = 0; off < whole; off += kBlock) {
    xor_block(input + off, g_chain);
    std::memcpy(output + off, input + off, kBlock);
    encrypt_block(output + off);
    std::memcpy(g_chain, output + off, kBlock);
  }
  if (const uint32_t rem = length % kBlock; rem != 0) {
    uint8_t block[kBlock] = {};
    std::memcpy(block, input + whole, rem);
    xor_block(block, g_chain);
    std::memcpy(input + whole, block, rem);
    encrypt_block(block);
    std::memcpy(output + whole, block, rem);
    std::memcpy(g_chain, block, kBlock);
  }
}

STB_EXPORT void AES128_CBC_decrypt_buffer(uint8_t* output, const uint8_t* input, uint32_t length,
                                          const uint8_t* key, const uint8_t* iv) {
  if (key != nullptr) expand_key(key);
  if (iv != nullptr) std::memcpy(g_chain, iv, kBlock);
  const uint32_t whole = length - length % kBlock;
  for (uint32_t off = 0; off < whole; off += kBlock) {
    uint8_t cipher[kBlock];
    std::memcpy(cipher, input + off, kBlock);  // input and output may alias
    std::memcpy(output + off, cipher, kBlock);
    decrypt_block(output + off);
    xor_block(output + off, g_chain);
    std::memcpy(g_chain, cipher, kBlock);
  }
  if (const uint32_t rem = length % kBlock; rem != 0) {
    uint8_t block[kBlock] = {};
    std::memcpy(block, input + whole, rem);
    uint8_t cipher[kBlock];
    std::memcpy(cipher, block, kBlock);
    decrypt_block(block);
    xor_block(block, g_chain);
    std::memcpy(output + whole, block, rem);
    std::memcpy(g_chain, cipher, kBlock);
  }
}

}  // extern "C"
