// AES-128 (FIPS-197) with word-wide, table-driven rounds.
//
// Table lookups indexed by key and data bytes leak timing through the cache.
// That is acceptable here: the keys are build settings that ship inside this
// library, and what it ciphers (its own store, the bootstrap servers' host
// lists) is no secret from the box itself. In return the cipher is several
// times faster than a byte-wise one, in every build type alike, since all
// table content is computed at compile time (no multiply loop at run time).
//
// One table per direction, the other three columns being rotations of it,
// keeps the read-only data at 2.5 KB. Words hold a state column little-endian:
// row r is byte r, so a block is loaded with memcpy on this little-endian box.
#include "hostdir_int.h"

#include <array>

namespace {

using hostdir::Aes128;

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

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Only ever evaluated at compile time, into the tables below.
constexpr uint8_t mul(uint8_t x, uint8_t y) {
  uint8_t r = 0;
  while (y != 0) {
    if (y & 1) r ^= x;
    x = xtime(x);
    y >>= 1;
  }
  return r;
}

constexpr uint32_t column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  return uint32_t{r0} | uint32_t{r1} << 8 | uint32_t{r2} << 16 | uint32_t{r3} << 24;
}

// Row 0's share of a round: SubBytes then the first column of MixColumns
// (2, 1, 1, 3); rows 1..3 use it rotated by 8, 16 and 24 bits.
constexpr std::array<uint32_t, 256> make_encrypt_table() {
  std::array<uint32_t, 256> t{};
  for (size_t i = 0; i < 256; ++i) {
    const uint8_t s = kSbox[i];
    t[i] = column(mul(s, 2), s, s, mul(s, 3));
  }
  return t;
}
// The same for the inverse cipher: InvSubBytes, then InvMixColumns' first
// column (14, 9, 13, 11).
constexpr std::array<uint32_t, 256> make_decrypt_table() {
  std::array<uint32_t, 256> t{};
  for (size_t i = 0; i < 256; ++i) {
    const uint8_t s = kInvSbox[i];
    t[i] = column(mul(s, 14), mul(s, 9), mul(s, 13), mul(s, 11));
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTe = make_encrypt_table();
constexpr std::array<uint32_t, 256> kTd = make_decrypt_table();

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr uint32_t rotl(uint32_t w, unsigned n) { return (w << n) | (w >> (32 - n)); }
constexpr uint8_t byte(uint32_t w, unsigned r) { return static_cast<uint8_t>(w >> (8 * r)); }

inline void load(const uint8_t* in, uint32_t (&s)[4]) { std::memcpy(s, in, kBlock); }
inline void store(const uint32_t (&s)[4], uint8_t* out) { std::memcpy(out, s, kBlock); }

uint32_t sub_word(uint32_t w) {
  return column(kSbox[byte(w, 0)], kSbox[byte(w, 1)], kSbox[byte(w, 2)], kSbox[byte(w, 3)]);
}

// InvMixColumns of one round-key column: kTd undoes the S-box it starts
// with when given S-box output.
uint32_t inv_mix(uint32_t w) {
  return kTd[kSbox[byte(w, 0)]] ^ rotl(kTd[kSbox[byte(w, 1)]], 8) ^ rotl(kTd[kSbox[byte(w, 2)]], 16) ^
         rotl(kTd[kSbox[byte(w, 3)]], 24);
}

// The exported functions' process-wide state: the schedules of the last key
// given and the CBC chain. `g_key` tells whether a key must be expanded again;
// before any key is given the schedules are all zero, as they always were.
Aes128 g_aes{};
uint8_t g_key[kBlock];
bool g_have_key = false;
bool g_have_decrypt = false;  // g_aes.dk matches g_aes.ek
uint8_t g_chain[kBlock];

void take_key(const uint8_t* key) {
  if (g_have_key && std::memcmp(key, g_key, kBlock) == 0) return;
  g_aes.set_encrypt_key(key);
  std::memcpy(g_key, key, kBlock);
  g_have_key = true;
  g_have_decrypt = false;
}

const Aes128& decrypt_schedule() {
  if (!g_have_decrypt) {
    g_aes.derive_decrypt_key();
    g_have_decrypt = true;
  }
  return g_aes;
}

// One inner round of each direction, column by column; written out so that
// the state stays in registers, and inlined in every build type (-Os would
// make each a call).
#define STB_AES_INLINE inline __attribute__((always_inline))
STB_AES_INLINE uint32_t enc_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
  return kTe[byte(a, 0)] ^ rotl(kTe[byte(b, 1)], 8) ^ rotl(kTe[byte(c, 2)], 16) ^ rotl(kTe[byte(d, 3)], 24) ^ k;
}
STB_AES_INLINE uint32_t enc_last(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
  return column(kSbox[byte(a, 0)], kSbox[byte(b, 1)], kSbox[byte(c, 2)], kSbox[byte(d, 3)]) ^ k;
}
STB_AES_INLINE uint32_t dec_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
  return kTd[byte(a, 0)] ^ rotl(kTd[byte(b, 1)], 8) ^ rotl(kTd[byte(c, 2)], 16) ^ rotl(kTd[byte(d, 3)], 24) ^ k;
}
STB_AES_INLINE uint32_t dec_last(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
  return column(kInvSbox[byte(a, 0)], kInvSbox[byte(b, 1)], kInvSbox[byte(c, 2)], kInvSbox[byte(d, 3)]) ^ k;
}

// Word-wide, so that the cipher's word loads that follow find whole words
// in the store buffer.
void xor_block(uint8_t* dst, const uint8_t* src) {
  uint32_t a[4], b[4];
  std::memcpy(a, dst, kBlock);
  std::memcpy(b, src, kBlock);
  for (size_t i = 0; i < 4; ++i) a[i] ^= b[i];
  std::memcpy(dst, a, kBlock);
}

}  // namespace

namespace hostdir {

void Aes128::set_encrypt_key(const uint8_t* key) {
  std::memcpy(ek, key, kBlock);
  for (size_t i = 4; i < 44; i += 4) {
    // RotWord is a rotation by one byte towards row 0.
    ek[i] = ek[i - 4] ^ sub_word(rotl(ek[i - 1], 24)) ^ kRcon[i / 4 - 1];
    ek[i + 1] = ek[i - 3] ^ ek[i];
    ek[i + 2] = ek[i - 2] ^ ek[i + 1];
    ek[i + 3] = ek[i - 1] ^ ek[i + 2];
  }
}

void Aes128::derive_decrypt_key() {
  // The equivalent inverse cipher: round keys in reverse order, the inner
  // ones passed through InvMixColumns.
  for (size_t c = 0; c < 4; ++c) {
    dk[c] = ek[40 + c];
    dk[40 + c] = ek[c];
  }
  for (size_t round = 1; round < 10; ++round) {
    for (size_t c = 0; c < 4; ++c) dk[4 * round + c] = inv_mix(ek[4 * (10 - round) + c]);
  }
}

void Aes128::set_decrypt_key(const uint8_t* key) {
  set_encrypt_key(key);
  derive_decrypt_key();
}

void Aes128::encrypt(const uint8_t* in, uint8_t* out) const {
  uint32_t s[4];
  load(in, s);
  uint32_t s0 = s[0] ^ ek[0], s1 = s[1] ^ ek[1], s2 = s[2] ^ ek[2], s3 = s[3] ^ ek[3];
  const uint32_t* rk = ek + 4;
  // ShiftRows: row r of column c comes from column c + r.
  for (int round = 1; round < 10; ++round, rk += 4) {
    const uint32_t t0 = enc_column(s0, s1, s2, s3, rk[0]);
    const uint32_t t1 = enc_column(s1, s2, s3, s0, rk[1]);
    const uint32_t t2 = enc_column(s2, s3, s0, s1, rk[2]);
    const uint32_t t3 = enc_column(s3, s0, s1, s2, rk[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  s[0] = enc_last(s0, s1, s2, s3, rk[0]);
  s[1] = enc_last(s1, s2, s3, s0, rk[1]);
  s[2] = enc_last(s2, s3, s0, s1, rk[2]);
  s[3] = enc_last(s3, s0, s1, s2, rk[3]);
  store(s, out);
}

void Aes128::decrypt(const uint8_t* in, uint8_t* out) const {
  uint32_t s[4];
  load(in, s);
  uint32_t s0 = s[0] ^ dk[0], s1 = s[1] ^ dk[1], s2 = s[2] ^ dk[2], s3 = s[3] ^ dk[3];
  const uint32_t* rk = dk + 4;
  // InvShiftRows: row r of column c comes from column c - r.
  for (int round = 1; round < 10; ++round, rk += 4) {
    const uint32_t t0 = dec_column(s0, s3, s2, s1, rk[0]);
    const uint32_t t1 = dec_column(s1, s0, s3, s2, rk[1]);
    const uint32_t t2 = dec_column(s2, s1, s0, s3, rk[2]);
    const uint32_t t3 = dec_column(s3, s2, s1, s0, rk[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  s[0] = dec_last(s0, s3, s2, s1, rk[0]);
  s[1] = dec_last(s1, s0, s3, s2, rk[1]);
  s[2] = dec_last(s2, s1, s0, s3, rk[2]);
  s[3] = dec_last(s3, s2, s1, s0, rk[3]);
  store(s, out);
}

}  // namespace hostdir

extern "C" {

// The process-wide state takes no lock: calls must not overlap. Inside the
// library nothing uses these functions; its callers keep schedules of their
// own (hostdir::Aes128).
STB_EXPORT void AES128_ECB_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  take_key(key);
  g_aes.encrypt(input, output);
}

STB_EXPORT void AES128_ECB_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  take_key(key);
  decrypt_schedule().decrypt(input, output);
}

STB_EXPORT void qvcsvc_aes128_ecb_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  AES128_ECB_encrypt(input, key, output);
}

STB_EXPORT void qvcsvc_aes128_ecb_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
  AES128_ECB_decrypt(input, key, output);
}

// A trailing partial block (no caller in the system passes one) is
// zero-padded and ciphered; only its own bytes are written, so the output
// never reaches beyond `length` bytes. Whole blocks take the same path (a
// copy each way): one loop, not a second copy of it for the tail. As before,
// the XOR with the chain is written back into `input`.
STB_EXPORT void AES128_CBC_encrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length, const uint8_t* key,
                                          const uint8_t* iv) {
  if (key != nullptr) take_key(key);
  if (iv != nullptr) std::memcpy(g_chain, iv, kBlock);
  for (uint32_t off = 0; off < length; off += kBlock) {
    const uint32_t n = length - off < kBlock ? length - off : kBlock;
    uint8_t block[kBlock] = {};
    std::memcpy(block, input + off, n);
    xor_block(block, g_chain);
    std::memcpy(input + off, block, n);
    g_aes.encrypt(block, g_chain);
    std::memcpy(output + off, g_chain, n);
    if (n < kBlock) break;  // off + kBlock could wrap
  }
}

STB_EXPORT void AES128_CBC_decrypt_buffer(uint8_t* output, const uint8_t* input, uint32_t length,
                                          const uint8_t* key, const uint8_t* iv) {
  if (key != nullptr) take_key(key);
  if (iv != nullptr) std::memcpy(g_chain, iv, kBlock);
  const Aes128& aes = decrypt_schedule();
  for (uint32_t off = 0; off < length; off += kBlock) {
    const uint32_t n = length - off < kBlock ? length - off : kBlock;
    uint8_t cipher[kBlock] = {};  // a copy: input and output may alias
    std::memcpy(cipher, input + off, n);
    uint8_t block[kBlock];
    aes.decrypt(cipher, block);
    xor_block(block, g_chain);
    std::memcpy(output + off, block, n);
    std::memcpy(g_chain, cipher, kBlock);
    if (n < kBlock) break;  // off + kBlock could wrap
  }
}

}  // extern "C"
