// The table lock a refresh holds, beside a fixed workload timed in the same
// iterations: the goal is a ratio to what this machine does in the same
// moments, not a number of microseconds that a loaded machine misses.
// (Decoding alone, MinSizeRel beside Release: build_types_bench.cpp.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_directory.h"
#include "body_codec.h"
#include "hostdir_int.h"
#include "net_int.h"
#include "side_by_side.h"

#include <stb/testing/sandbox.h>

#include <cstdio>

namespace {

using hostdir::bench::hundred_hosts;
using hostdir::bench::time_ns;

// The anchor: what the decoding does, done by libcrypto and cJSON alone, on
// a body of the same size: AES-128 ECB over its bytes, then a parse of the
// JSON of 100 hosts and its release. None of our code takes part, so a
// change to ours moves the figure, never the anchor.
class Reference {
 public:
  explicit Reference(size_t body_hex) : cipher_(body_hex / 2 / 16 * 16), json_(hundred_hosts()) {
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    AES_set_decrypt_key(kKey, 128, &key_);
  }
  double run_ns() {
    return time_ns([this] {
      for (size_t i = 0; i < cipher_.size(); i += 16) AES_decrypt(&cipher_[i], &cipher_[i], &key_);
      cJSON* doc = cJSON_Parse(json_.c_str());
      benchmark::DoNotOptimize(doc);
      cJSON_Delete(doc);
    });
  }

 private:
  std::vector<uint8_t> cipher_;
  std::string json_;
  AES_KEY key_;
};

// The table lock held by one successful refresh: merging the 100-host
// response, then pruning, marking the server that answered and building the
// store image ("lock_held_us", both holds added up). Deciphering and parsing
// come before the lock ("decode_us"), the store file's write and syncs after
// it ("write_us"); neither holds it. Each iteration also runs the reference
// ("reference_us"); "lock_ratio" is the hold over it.
void BM_RefreshLockHold(benchmark::State& state) {
  std::string error;
  const std::string body = hostdir::tools::encode_body(hundred_hosts(), &error);
  if (body.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  std::memset(gs_qvcsvc_enabled, 0, sizeof gs_qvcsvc_enabled);
  for (int t : {1, 5, 11, 12, 13, 15, 21}) gs_qvcsvc_enabled[t] = 1;
  for (int t = 0; t < 23; ++t) gs_qvcsvc_order[t] = gs_qvcsvc_enabled[t] != 0 ? t : 0;
  qvcsvc_mutex(0);
  char* buf = static_cast<char*>(std::malloc(body.size() + 1));
  HostEntry answered{};
  answered.protocol = CSVC_PROTO_HTTP;
  answered.port = 8000;
  std::snprintf(answered.host, sizeof answered.host, "host-0.cdn.example.net");
  auto parsed = std::make_unique<hostdir::net::ParsedResponse>();
  Reference reference(body.size());
  double held_us = 0, write_us = 0, decode_us = 0, reference_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reference_us += reference.run_ns() / 1e3;
    std::memcpy(buf, body.c_str(), body.size() + 1);
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
    hostdir::forget_stored_content();  // every refresh writes, as a first one does
    state.ResumeTiming();
    hostdir::StoreImage image;
    auto t0 = std::chrono::steady_clock::now();
    hostdir::net::decode_response(buf, *parsed);
    auto t1 = std::chrono::steady_clock::now();
    decode_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    t0 = t1;
    {
      hostdir::TableLock lock;
      benchmark::DoNotOptimize(hostdir::net::apply_parsed(*parsed));
    }
    t1 = std::chrono::steady_clock::now();
    held_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    t0 = std::chrono::steady_clock::now();
    {
      hostdir::TableLock lock;
      hostdir::net::settle_refresh(answered);
      (void)hostdir::build_store_image(qvcsvc_nvm_get_size(), image);
    }
    t1 = std::chrono::steady_clock::now();
    held_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (hostdir::write_store_image(image) != 0) state.SkipWithError("the store was not written");
    write_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count();
  }
  std::free(buf);
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  const double n = static_cast<double>(state.iterations());
  state.counters["lock_held_us"] = benchmark::Counter(held_us / n);
  state.counters["write_us"] = benchmark::Counter(write_us / n);
  state.counters["decode_us"] = benchmark::Counter(decode_us / n);
  state.counters["reference_us"] = benchmark::Counter(reference_us / n);
  state.counters["lock_ratio"] = benchmark::Counter(reference_us > 0 ? held_us / reference_us : 0);
}
BENCHMARK(BM_RefreshLockHold)->Unit(benchmark::kMicrosecond);

}  // namespace
