// Our AES-128 against the FIPS-197 example and against libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include "hostdir_testing.h"

#include <array>
#include <random>
#include <thread>

namespace {

using Block = std::array<uint8_t, 16>;

constexpr Block kFipsKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr Block kFipsPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr Block kFipsCipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                               0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

using BlockFn = void (*)(const uint8_t*, const uint8_t*, uint8_t*);

}  // namespace

TEST(aes, Fips197ExampleWithEveryName) {
  const struct {
    BlockFn fn;
    const Block& in;
    const Block& out;
  } cases[] = {
      {AES128_ECB_encrypt, kFipsPlain, kFipsCipher},
      {qvcsvc_aes128_ecb_encrypt, kFipsPlain, kFipsCipher},
      {AES128_ECB_decrypt, kFipsCipher, kFipsPlain},
      {qvcsvc_aes128_ecb_decrypt, kFipsCipher, kFipsPlain},
  };
  for (const auto& c : cases) {
    Block out{};
    c.fn(c.in.data(), kFipsKey.data(), out.data());
    EXPECT_EQ(c.out, out);
    Block inplace = c.in;  // input and output may be the same block
    c.fn(inplace.data(), kFipsKey.data(), inplace.data());
    EXPECT_EQ(c.out, inplace);
  }
}

TEST(aes, MatchesLibcryptoOnRandomKeysAndBlocks) {
  std::mt19937 rng(20261222);
  for (int i = 0; i < 500; ++i) {
    Block key, plain;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    AES_KEY enc, dec;
    AES_set_encrypt_key(key.data(), 128, &enc);
    AES_set_decrypt_key(key.data(), 128, &dec);
    Block theirs{}, ours{}, back{};
    AES_encrypt(plain.data(), theirs.data(), &enc);
    AES128_ECB_encrypt(plain.data(), key.data(), ours.data());
    ASSERT_EQ(theirs, ours) << "block " << i;
    AES128_ECB_decrypt(ours.data(), key.data(), back.data());
    ASSERT_EQ(plain, back) << "block " << i;
  }
}

TEST(aes, CbcChainsAcrossCallsAndRoundTrips) {
  std::array<uint8_t, 32> plain;
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  const Block iv = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

  // libcrypto's CBC of the same data is the reference.
  AES_KEY enc;
  AES_set_encrypt_key(kFipsKey.data(), 128, &enc);
  std::array<uint8_t, 32> expected{};
  Block chain = iv;
  AES_cbc_encrypt(plain.data(), expected.data(), plain.size(), &enc, chain.data(), AES_ENCRYPT);

  std::array<uint8_t, 32> work = plain, once{};
  AES128_CBC_encrypt_buffer(once.data(), work.data(), 32, kFipsKey.data(), iv.data());
  EXPECT_EQ(expected, once);
  EXPECT_NE(plain, work);  // the input served as work space
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(plain[i] ^ iv[i], work[i]);

  std::array<uint8_t, 32> split_in = plain, split{};
  AES128_CBC_encrypt_buffer(split.data(), split_in.data(), 16, kFipsKey.data(), iv.data());
  AES128_CBC_encrypt_buffer(split.data() + 16, split_in.data() + 16, 16, nullptr, nullptr);
  EXPECT_EQ(expected, split);

  const std::array<uint8_t, 32> cipher = once;
  std::array<uint8_t, 32> back{};
  AES128_CBC_decrypt_buffer(back.data(), cipher.data(), 32, kFipsKey.data(), iv.data());
  EXPECT_EQ(plain, back);
  EXPECT_EQ(once, cipher);  // decryption leaves its input alone

  // Length 0 still takes the key and the chain value.
  Block other_iv{};
  AES128_CBC_encrypt_buffer(nullptr, nullptr, 0, kFipsKey.data(), other_iv.data());
  std::array<uint8_t, 32> again = plain, with_zero_iv{};
  AES128_CBC_encrypt_buffer(with_zero_iv.data(), again.data(), 16, nullptr, nullptr);
  Block first{};
  AES128_ECB_encrypt(plain.data(), kFipsKey.data(), first.data());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), with_zero_iv.begin()));
}

// A trailing partial block is ciphered zero-padded, only its bytes are
// written, and the padded block chains on; in place as well.
TEST(aes, CbcPartialBlockStaysWithinLength) {
  std::array<uint8_t, 40> out;
  out.fill(0xEE);
  std::array<uint8_t, 21> in{};
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 5 + 3);
  const std::array<uint8_t, 21> plain = in;
  AES128_CBC_encrypt_buffer(out.data(), in.data(), 21, kFipsKey.data(), kFipsPlain.data());
  for (size_t i = 21; i < out.size(); ++i) EXPECT_EQ(0xEE, out[i]) << i;

  // libcrypto on the zero-padded data, two blocks and a third to show the chain.
  AES_KEY enc, dec;
  AES_set_encrypt_key(kFipsKey.data(), 128, &enc);
  AES_set_decrypt_key(kFipsKey.data(), 128, &dec);
  std::array<uint8_t, 48> padded{}, expected{};
  std::copy(plain.begin(), plain.end(), padded.begin());
  padded[40] = 0x5A;
  Block iv = kFipsPlain;
  AES_cbc_encrypt(padded.data(), expected.data(), padded.size(), &enc, iv.data(), AES_ENCRYPT);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 21, expected.begin()));
  for (size_t i = 16; i < 21; ++i) EXPECT_EQ(plain[i] ^ expected[i - 16], in[i]) << i;  // the XOR, written back
  Block next{}, third{};
  next[8] = 0x5A;
  AES128_CBC_encrypt_buffer(third.data(), next.data(), 16, nullptr, nullptr);
  EXPECT_TRUE(std::equal(third.begin(), third.end(), expected.begin() + 32));

  // Deciphering the 21 bytes in place, then a block chained on the padded one.
  std::array<uint8_t, 21> buffer;
  std::copy(expected.begin(), expected.begin() + 21, buffer.begin());
  AES128_CBC_decrypt_buffer(buffer.data(), buffer.data(), 21, kFipsKey.data(), kFipsPlain.data());
  std::array<uint8_t, 32> cipher_padded{}, back{};
  std::copy(expected.begin(), expected.begin() + 21, cipher_padded.begin());
  iv = kFipsPlain;
  AES_cbc_encrypt(cipher_padded.data(), back.data(), cipher_padded.size(), &dec, iv.data(), AES_DECRYPT);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), back.begin()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 16, buffer.begin()));
  Block after{};
  std::copy(expected.begin() + 32, expected.end(), after.begin());
  AES128_CBC_decrypt_buffer(after.data(), after.data(), 16, nullptr, nullptr);
  Block want{};
  AES_decrypt(expected.data() + 32, want.data(), &dec);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(want[i] ^ cipher_padded[16 + i], after[i]) << i;
}

// The exported calls keep the last key's schedules and expand again only for
// other key bytes: a key changed in place in the same buffer (as the store's
// block routine does with byte 6), keys that come back, and decryption after
// encryption under a new key all give libcrypto's blocks.
TEST(aes, KeyChangesBetweenCallsMatchLibcrypto) {
  std::mt19937 rng(20261224);
  Block pool[3];
  for (auto& k : pool)
    for (auto& b : k) b = static_cast<uint8_t>(rng());
  Block key = pool[0];  // one buffer, its bytes changed between calls
  for (int i = 0; i < 2000; ++i) {
    switch (rng() % 4) {
      case 0: key = pool[rng() % 3]; break;
      case 1: key[6] = static_cast<uint8_t>(key[6] + key[0]); break;
      default: break;  // the same key again
    }
    Block plain;
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    AES_KEY enc, dec;
    AES_set_encrypt_key(key.data(), 128, &enc);
    AES_set_decrypt_key(key.data(), 128, &dec);
    Block theirs{}, ours{};
    if (rng() % 2 == 0) {
      AES_encrypt(plain.data(), theirs.data(), &enc);
      AES128_ECB_encrypt(plain.data(), key.data(), ours.data());
    } else {
      AES_decrypt(plain.data(), theirs.data(), &dec);
      AES128_ECB_decrypt(plain.data(), key.data(), ours.data());
    }
    ASSERT_EQ(theirs, ours) << "call " << i;
  }
}

TEST(aes, OwnScheduleMatchesLibcrypto) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Block key, plain;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    AES_KEY enc, dec;
    AES_set_encrypt_key(key.data(), 128, &enc);
    AES_set_decrypt_key(key.data(), 128, &dec);
    Block theirs{}, ours{};
    hostdir::Aes128 aes;
    aes.set_encrypt_key(key.data());
    AES_encrypt(plain.data(), theirs.data(), &enc);
    aes.encrypt(plain.data(), ours.data());
    ASSERT_EQ(theirs, ours) << i;
    aes.set_decrypt_key(key.data());
    AES_decrypt(plain.data(), theirs.data(), &dec);
    aes.decrypt(plain.data(), ours.data());
    ASSERT_EQ(theirs, ours) << i;
  }
}

// The store's block routine and an own schedule, run in the middle of a CBC
// chain of the exported calls, change neither its key nor its chain value.
TEST(aes, InternalUseLeavesTheExportedKeyAndChainAlone) {
  std::array<uint8_t, 32> plain;
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(3 * i);
  std::array<uint8_t, 32> work = plain, whole{}, split{};
  AES128_CBC_encrypt_buffer(whole.data(), work.data(), 32, kFipsKey.data(), kFipsPlain.data());

  work = plain;
  AES128_CBC_encrypt_buffer(split.data(), work.data(), 16, kFipsKey.data(), kFipsPlain.data());
  std::array<uint8_t, 48> stored{};
  qvcsvc_nvm_crypt(stored.data(), stored.data(), stored.size(), 1);
  qvcsvc_nvm_crypt(stored.data(), stored.data(), stored.size(), 0);
  hostdir::Aes128 other;
  other.set_decrypt_key(kFipsCipher.data());
  other.decrypt(stored.data(), stored.data());
  AES128_CBC_encrypt_buffer(split.data() + 16, work.data() + 16, 16, nullptr, nullptr);
  EXPECT_EQ(whole, split);

  // The same for decryption, whose schedule is derived from the kept key.
  std::array<uint8_t, 32> back{};
  AES128_CBC_decrypt_buffer(back.data(), whole.data(), 16, kFipsKey.data(), kFipsPlain.data());
  qvcsvc_nvm_crypt(stored.data(), stored.data(), stored.size(), 0);
  AES128_CBC_decrypt_buffer(back.data() + 16, whole.data() + 16, 16, nullptr, nullptr);
  EXPECT_EQ(plain, back);
}

// Internal schedules live with their callers: the store's block routine may
// run on several threads at once (ThreadSanitizer checks the shared data).
TEST(aes, StoreBlockRoutineRunsOnThreadsAtOnce) {
  std::array<uint8_t, 4096> plain;
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
  std::array<uint8_t, 4096> expected;
  qvcsvc_nvm_crypt(plain.data(), expected.data(), plain.size(), 1);
  std::array<uint8_t, 4096> got[2];
  std::array<uint8_t, 4096> back[2];
  auto run = [&](int k) {
    for (int round = 0; round < 20; ++round) {
      qvcsvc_nvm_crypt(plain.data(), got[k].data(), plain.size(), 1);
      qvcsvc_nvm_crypt(got[k].data(), back[k].data(), plain.size(), 0);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(expected, got[k]);
    EXPECT_EQ(plain, back[k]);
  }
}
