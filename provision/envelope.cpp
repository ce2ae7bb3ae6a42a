#include "envelope.h"

#include "provision_settings.h"

// The envelope is specified in terms of the AES block functions; OpenSSL 3
// keeps them as deprecated but supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <cstring>

namespace stb::provision {

namespace {
constexpr int kKeyBits = 128;
static_assert(sizeof kEnvelopeKey == kBlock, "the envelope key is 16 bytes");
}  // namespace

int32_t seal_with(const unsigned char (&envelope_key)[kBlock], unsigned char* text, int32_t len, unsigned char* out) {
  if (len < 0 || text == nullptr) return 0;
  const std::size_t length = static_cast<std::size_t>(len);
  std::size_t blocks = length / kBlock;
  if (length % kBlock != 0) {
    ++blocks;
  } else {
    std::memset(text + length, 0, kBlock);
  }
  if (blocks == 0) return 0;
  if (out == nullptr) return 0;
  AES_KEY key;
  AES_set_encrypt_key(envelope_key, kKeyBits, &key);
  for (std::size_t i = 0; i < blocks; ++i) AES_encrypt(text + i * kBlock, out + i * kBlock, &key);
  std::memset(&key, 0, sizeof key);
  return static_cast<int32_t>(blocks * kBlock);
}

int32_t open_with(const unsigned char (&envelope_key)[kBlock], const unsigned char* sealed, int32_t n,
                  unsigned char* out) {
  if (n <= 0 || sealed == nullptr || out == nullptr) return 0;
  const std::size_t blocks = static_cast<std::size_t>(n) / kBlock;
  AES_KEY key;
  AES_set_decrypt_key(envelope_key, kKeyBits, &key);
  for (std::size_t i = 0; i < blocks; ++i) AES_decrypt(sealed + i * kBlock, out + i * kBlock, &key);
  std::memset(&key, 0, sizeof key);
  return static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(out), blocks * kBlock));
}

int32_t seal(unsigned char* text, int32_t len, unsigned char* out) { return seal_with(kEnvelopeKey, text, len, out); }

int32_t open(const unsigned char* sealed, int32_t n, unsigned char* out) { return open_with(kEnvelopeKey, sealed, n, out); }

}  // namespace stb::provision
