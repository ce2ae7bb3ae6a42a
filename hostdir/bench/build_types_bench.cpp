// MinSizeRel, as the box ships the library, beside Release: the decoding of
// a 100-host bootstrap body and the AES calls with a new key, each from two
// copies of the library's code in this one process (see build_copy.h), run
// in turn.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <string>

#include "bench_directory.h"
#include "body_codec.h"
#include "build_copy.h"
#include "side_by_side.h"

namespace {

using hostdir::bench::side_by_side;
using hostdir::bench::time_ns;

// Loaded once and kept: each copy's state lives as long as the process.
const HostdirBenchCopy* load(const char* path, std::string* error) {
  // RTLD_LOCAL: neither copy's names can stand in for the other's, nor for
  // the library code this program links itself.
  void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    *error = ::dlerror();
    return nullptr;
  }
  auto entry = reinterpret_cast<HostdirBenchCopyEntry>(::dlsym(module, HOSTDIR_BENCH_COPY_ENTRY));
  if (entry == nullptr) {
    *error = std::string(path) + ": no " HOSTDIR_BENCH_COPY_ENTRY;
    return nullptr;
  }
  return entry();
}

struct Copies {
  std::string error;
  const HostdirBenchCopy* release = load(HOSTDIR_BENCH_COPY_RELEASE, &error);
  const HostdirBenchCopy* minsize = release != nullptr ? load(HOSTDIR_BENCH_COPY_MINSIZEREL, &error) : nullptr;
};

const Copies& copies(benchmark::State& state) {
  static const Copies kCopies;
  if (kCopies.minsize == nullptr) state.SkipWithError(kCopies.error.c_str());
  return kCopies;
}

void BM_MinSizeRelBesideRelease_DecodeAndApply100Hosts(benchmark::State& state) {
  const Copies& c = copies(state);
  if (c.minsize == nullptr) return;
  std::string error;
  const std::string body = hostdir::tools::encode_body(hostdir::bench::hundred_hosts(), &error);
  if (body.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  int release_count = 0, minsize_count = 0;
  c.release->start();
  c.minsize->start();
  auto run = [&body](const HostdirBenchCopy* copy, int* count) {
    return [&body, copy, count](int n) {
      double ns = 0;
      for (int i = 0; i < n; ++i) ns += copy->decode_and_apply(body.data(), body.size(), count);
      return ns;
    };
  };
  side_by_side(state, 1, "release", run(c.release, &release_count), "minsizerel", run(c.minsize, &minsize_count));
  c.release->stop();
  c.minsize->stop();
  if (release_count != 100 || minsize_count != 100) state.SkipWithError("the response did not yield 100 records");
}
BENCHMARK(BM_MinSizeRelBesideRelease_DecodeAndApply100Hosts)->Unit(benchmark::kMicrosecond);

constexpr std::array<uint8_t, 16> kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Batches of 256 blocks: long enough that reading the clock costs nothing
// measurable, short enough that both copies meet the same moments.
template <bool kEncrypt>
void BM_MinSizeRelBesideRelease_Aes(benchmark::State& state) {
  const Copies& c = copies(state);
  if (c.minsize == nullptr) return;
  const int new_key = static_cast<int>(state.range(0) == 0);
  auto run = [new_key](const HostdirBenchCopy* copy) {
    auto cipher = kEncrypt ? copy->aes_encrypt : copy->aes_decrypt;
    return [cipher, new_key, key = kKey, block = std::array<uint8_t, 16>{1, 2, 3}](int n) mutable {
      return time_ns([&] { cipher(block.data(), key.data(), n, new_key); });
    };
  };
  side_by_side(state, 256, "release", run(c.release), "minsizerel", run(c.minsize));
}
BENCHMARK_TEMPLATE(BM_MinSizeRelBesideRelease_Aes, true)->Name("BM_MinSizeRelBesideRelease_AesEncrypt")->Arg(0);
BENCHMARK_TEMPLATE(BM_MinSizeRelBesideRelease_Aes, false)->Name("BM_MinSizeRelBesideRelease_AesDecrypt")->Arg(0);

}  // namespace
