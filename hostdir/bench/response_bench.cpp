// Decoding and applying a bootstrap response of 100 hosts as the refresh
// worker does: deciphered and parsed without the table lock, merged under
// it. The counter "lock_held_us" is the time the lock is held per response
// (network waits never are).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_directory.h"
#include "body_codec.h"
#include "hostdir_int.h"
#include "net_int.h"

#include <stb/testing/sandbox.h>

#include <cstdio>

namespace {

using hostdir::bench::hundred_hosts;

void BM_DecodeAndApply100Hosts(benchmark::State& state) {
  std::string error;
  const std::string body = hostdir::tools::encode_body(hundred_hosts(), &error);
  if (body.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::memset(gs_qvcsvc_enabled, 0, sizeof gs_qvcsvc_enabled);
  for (int t : {1, 5, 11, 12, 13, 15, 21}) gs_qvcsvc_enabled[t] = 1;
  qvcsvc_mutex(0);
  char* buf = static_cast<char*>(std::malloc(body.size() + 1));
  auto parsed = std::make_unique<hostdir::net::ParsedResponse>();
  double held_us = 0;
  int count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buf, body.c_str(), body.size() + 1);
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
    state.ResumeTiming();
    hostdir::net::decode_response(buf, *parsed);
    const auto start = std::chrono::steady_clock::now();
    qvcsvc_mutex(1);
    count = hostdir::net::apply_parsed(*parsed);
    qvcsvc_mutex(2);
    held_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(count);
  }
  std::free(buf);
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  if (count != 100) state.SkipWithError("the response did not yield 100 records");
  state.counters["lock_held_us"] = benchmark::Counter(held_us / static_cast<double>(state.iterations()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeAndApply100Hosts)->Unit(benchmark::kMicrosecond);

// The table lock held by one successful refresh: merging the 100-host
// response, then pruning, marking the server that answered and building the
// store image ("lock_held_us", both holds added up). Deciphering and parsing
// come before the lock ("decode_us"), the store file's write and syncs after
// it ("write_us"); neither holds it.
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
  double held_us = 0, write_us = 0, decode_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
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
}
BENCHMARK(BM_RefreshLockHold)->Unit(benchmark::kMicrosecond);

}  // namespace
