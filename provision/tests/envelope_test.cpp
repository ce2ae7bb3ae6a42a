// The envelope against OpenSSL's EVP interface, an independent path to the
// same AES-128-ECB under the deployment's key.
#include <provision/provision.h>

#include "provision_settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// AES-128-ECB of whole blocks, no padding of its own.
std::vector<unsigned char> reference_seal(const std::vector<unsigned char>& padded) {
  // EVP_EncryptUpdate may need up to one block more than its input, hence the 16 spare bytes.
  std::vector<unsigned char> out(padded.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, stb::provision::kEnvelopeKey, nullptr));
  // With OpenSSL's own padding left on, 16 input bytes would come out as 32 and no length would
  // match.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0, tail = 0;
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, padded.data(), static_cast<int>(padded.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &tail));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Seals each length, compares the bytes with OpenSSL's and opens them again. The lengths sit on
// and around block borders, where rounding errors would show.
TEST(Envelope, SealLengthsAndBytes) {
  static const struct {
    int len;
    int sealed;
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {496, 496}, {511, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // Text, then the zeros the caller guarantees, then a guard that must survive.
    std::vector<unsigned char> text(528 + 16, 0xee);
    for (int i = 0; i < c.len; ++i) text[static_cast<std::size_t>(i)] = static_cast<unsigned char>('a' + i % 26);
    // Rounds up to whole blocks: 17 becomes (17 + 15) / 16 * 16 = 32, while 16 stays 16.
    const std::size_t padded = (static_cast<std::size_t>(c.len) + 15) / 16 * 16;
    std::fill(text.begin() + c.len, text.begin() + static_cast<long>(padded), 0);
    if (c.len % 16 == 0) std::fill(text.begin() + c.len, text.begin() + c.len + 16, 0xee);

    std::vector<unsigned char> out(528, 0xcc);
    ASSERT_EQ(c.sealed, encrypt(text.data(), c.len, out.data()));
    // When the length is a multiple of 16, 0 included, encrypt zeroes the 16 bytes after the text.
    // A caller's buffer therefore needs a spare block there: for 16, bytes 16 to 31 turn from 0xee
    // to 0.
    if (c.len % 16 == 0) {
      EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(text.begin() + c.len, text.begin() + c.len + 16));
    }
    // The longest sealed length is 512 and out holds 528 bytes, so this index stays in range.
    EXPECT_EQ(0xcc, out[static_cast<std::size_t>(c.sealed)]) << "wrote past the sealed length";
    std::vector<unsigned char> plain(text.begin(), text.begin() + static_cast<long>(padded));
    std::vector<unsigned char> sealed(out.begin(), out.begin() + c.sealed);
    EXPECT_EQ(reference_seal(plain), sealed);

    std::vector<unsigned char> opened(529, 0);
    EXPECT_EQ(c.len, decrypt(sealed.data(), c.sealed, opened.data()));
    EXPECT_EQ(0, std::memcmp(opened.data(), text.data(), static_cast<std::size_t>(c.len)));
  }
}

TEST(Envelope, OpenIgnoresPartialBlockAndStopsAtZero) {
  unsigned char text[32] = "0123456789abcdef";
  unsigned char sealed[40] = {};
  ASSERT_EQ(16, encrypt(text, 16, sealed));
  sealed[16] = 0x55;  // four stray bytes after the block
  unsigned char opened[33] = {};
  // 20 bytes hold one whole block; the other four are dropped and not reported as an error.
  EXPECT_EQ(16, decrypt(sealed, 20, opened));
  EXPECT_STREQ("0123456789abcdef", reinterpret_cast<char*>(opened));
  EXPECT_EQ(0, opened[16]);

  unsigned char inner[32] = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
  // encrypt goes by the length it is given and seals all seven bytes, the inner zero included.
  ASSERT_EQ(16, encrypt(inner, 7, sealed));
  unsigned char opened2[17] = {};
  // The result counts up to the first zero, here 3, yet the whole block is written out, so 'd'
  // still stands at index 4.
  EXPECT_EQ(3, decrypt(sealed, 16, opened2));
  EXPECT_EQ('d', opened2[4]);
  unsigned char none[17] = {};
  EXPECT_EQ(0, decrypt(sealed, 15, none));  // no whole block
  EXPECT_EQ(std::string(17, '\0'), std::string(reinterpret_cast<char*>(none), 17));
}

TEST(Envelope, StatusSealsToOneBlock) {
  unsigned char status[32] = "{\"status\":\"ok\"}";
  unsigned char sealed[64] = {};
  // 15 characters and one zero of padding fill the block exactly.
  EXPECT_EQ(16, encrypt(status, 15, sealed));
  unsigned char opened[17] = {};
  EXPECT_EQ(15, decrypt(sealed, 16, opened));
  EXPECT_STREQ("{\"status\":\"ok\"}", reinterpret_cast<char*>(opened));
}

}  // namespace
