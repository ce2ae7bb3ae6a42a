// Speed of the host directory: a query on 50 entries, the start-up with a
// store file, one save, and our AES-128 block beside libcrypto's (the
// build types side by side: build_types_bench.cpp).
// Built by the test command, never run by it; scripts/bench runs it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include "bench_directory.h"
#include "hostdir_int.h"
#include "side_by_side.h"

#include <stb/testing/sandbox.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using hostdir::bench::make;
using hostdir::bench::reset_directory;
using hostdir::bench::side_by_side;
using hostdir::bench::time_ns;

void start_with_entries(int self_entries, int tv_entries) {
  reset_directory();
  qvcsvc_init_1();
  qvcsvc_enable(11, 1);
  qvcsvc_init_2();
  for (int i = 0; i < self_entries; ++i) {
    HostRecord r = make(1, static_cast<uint16_t>(8000 + i), CSVC_F_NVM, "boot-" + std::to_string(i) + ".example.net");
    qvcsvc_table_merge(&gs_qvcsvc_hosts, &r);
  }
  for (int i = 0; i < tv_entries; ++i) {
    const uint32_t flags = i % 3 == 0 ? CSVC_F_DOWNLOAD : i % 3 == 1 ? CSVC_F_DEFAULT : CSVC_F_NVM;
    HostRecord r = make(11, static_cast<uint16_t>(9000 + i), flags, "tv-" + std::to_string(i) + ".example.net");
    qvcsvc_table_merge(&gs_qvcsvc_hosts, &r);
  }
}

void BM_GetOf50Entries(benchmark::State& state) {
  stb::testing::Sandbox box;
  start_with_entries(0, 50);
  for (auto _ : state) {
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(11, &out);
    benchmark::DoNotOptimize(n);
    std::free(out);
  }
}
BENCHMARK(BM_GetOf50Entries);

void BM_StartupWithStoreFile(benchmark::State& state) {
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  start_with_entries(10, 0);
  qvcsvc_save();
  for (auto _ : state) {
    reset_directory();
    qvcsvc_init_1();
    for (ServiceType t : {5u, 11u, 12u, 13u, 21u, 15u}) qvcsvc_enable(t, 1);
    qvcsvc_init_2();
    benchmark::DoNotOptimize(gs_qvcsvc_hosts.slot_count);
  }
}
BENCHMARK(BM_StartupWithStoreFile);

void BM_SaveOf10SelfEntries(benchmark::State& state) {
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  start_with_entries(10, 10);
  for (auto _ : state) {
    hostdir::forget_stored_content();  // force the write each time
    benchmark::DoNotOptimize(qvcsvc_save());
  }
}
BENCHMARK(BM_SaveOf10SelfEntries);

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// One block with key set-up, our exported call beside libcrypto's pair of
// calls, in turn in batches of 256 (see side_by_side.h). "NewKey": every call
// brings other key bytes, as the store's block routine does (byte 6 steps by
// byte 0 from block to block), so both expand the key each time. "SameKey":
// the key of the last call again, as for a bootstrap body; ours then skips
// the expansion, libcrypto's pair cannot.
enum KeyUse { kNewKey = 0, kSameKey = 1 };

void next_key(uint8_t (&key)[16], int64_t use) {
  if (use == kNewKey) key[6] = static_cast<uint8_t>(key[6] + key[0]);
}

template <bool kEncrypt>
void BM_Aes_BesideOpenssl(benchmark::State& state) {
  const int64_t use = state.range(0);
  uint8_t ours_key[16], openssl_key[16], ours_block[16] = {1, 2, 3}, openssl_block[16] = {1, 2, 3};
  std::memcpy(ours_key, kKey, 16);
  std::memcpy(openssl_key, kKey, 16);
  AES_KEY schedule;
  auto openssl = [&](int n) {
    return time_ns([&] {
      for (int i = 0; i < n; ++i) {
        next_key(openssl_key, use);
        if constexpr (kEncrypt) {
          AES_set_encrypt_key(openssl_key, 128, &schedule);
          AES_encrypt(openssl_block, openssl_block, &schedule);
        } else {
          AES_set_decrypt_key(openssl_key, 128, &schedule);
          AES_decrypt(openssl_block, openssl_block, &schedule);
        }
      }
      benchmark::DoNotOptimize(openssl_block);
    });
  };
  auto ours = [&](int n) {
    return time_ns([&] {
      for (int i = 0; i < n; ++i) {
        next_key(ours_key, use);
        if constexpr (kEncrypt)
          AES128_ECB_encrypt(ours_block, ours_key, ours_block);
        else
          AES128_ECB_decrypt(ours_block, ours_key, ours_block);
      }
      benchmark::DoNotOptimize(ours_block);
    });
  };
  side_by_side(state, 256, "openssl", openssl, "ours", ours);
}
BENCHMARK_TEMPLATE(BM_Aes_BesideOpenssl, true)->Name("BM_AesEncrypt_BesideOpenssl")->Arg(kNewKey)->Arg(kSameKey);
BENCHMARK_TEMPLATE(BM_Aes_BesideOpenssl, false)->Name("BM_AesDecrypt_BesideOpenssl")->Arg(kNewKey)->Arg(kSameKey);

// The block alone: CBC with a null key reuses the kept round keys.
void BM_AesBlockOnly_Ours(benchmark::State& state) {
  uint8_t in[16] = {1, 2, 3}, out[16];
  AES128_CBC_encrypt_buffer(out, in, 16, kKey, in);
  for (auto _ : state) {
    AES128_CBC_encrypt_buffer(out, in, 16, nullptr, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AesBlockOnly_Ours);

void BM_AesBlockOnly_Openssl(benchmark::State& state) {
  uint8_t block[16] = {1, 2, 3};
  AES_KEY key;
  AES_set_encrypt_key(kKey, 128, &key);
  for (auto _ : state) {
    AES_encrypt(block, block, &key);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_AesBlockOnly_Openssl);

}  // namespace

BENCHMARK_MAIN();
