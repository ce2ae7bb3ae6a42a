// What the TV application's UI thread meets while the directory writes its
// store and refreshes: the latency of qvcsvc_get, idle and while other
// threads keep changing the user's choice (each change saves) and applying
// bootstrap answers. Percentiles are over every query of a run.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_directory.h"
#include "body_codec.h"
#include "hostdir_int.h"
#include "net_int.h"

#include <stb/testing/sandbox.h>

namespace {

using Clock = std::chrono::steady_clock;
using hostdir::bench::make;
using hostdir::bench::reset_directory;

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Queries of type 11 (20 hosts, 34 once a refresh has run), one every
// 100 us as a UI thread asks now and then, while the directory is idle (0,
// the anchor), while a second thread saves 10 stored bootstrap hosts again
// and again (1: two user choices in turn, each a real write, file sync and
// directory sync), and while a third thread also refreshes from a 100-host
// answer again and again (2: decode, merge, prune, mark, save, as the
// refresh worker ends).
void BM_QueryLatency(benchmark::State& state) {
  const int64_t load = state.range(0);
  std::string error;
  const std::string body = hostdir::tools::encode_body(hostdir::bench::hundred_hosts(), &error);
  if (body.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  reset_directory();
  qvcsvc_init_1();
  for (ServiceType t : {5u, 11u, 12u, 13u, 21u, 15u}) qvcsvc_enable(t, 1);
  qvcsvc_init_2();
  for (int i = 0; i < 10; ++i) {
    HostRecord r = make(1, static_cast<uint16_t>(8000 + i), CSVC_F_NVM, "boot-" + std::to_string(i) + ".example.net");
    qvcsvc_table_merge(&gs_qvcsvc_hosts, &r);
  }
  for (int i = 0; i < 20; ++i) {
    HostRecord r = make(11, static_cast<uint16_t>(9000 + i), CSVC_F_DOWNLOAD, "tv-" + std::to_string(i) + ".example.net");
    qvcsvc_table_merge(&gs_qvcsvc_hosts, &r);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0}, refreshes{0};
  std::vector<std::thread> background;
  if (load >= 1) {
    background.emplace_back([&] {
      HostEntry a{}, b{};
      a.port = 8000;
      b.port = 8001;
      std::snprintf(a.host, sizeof a.host, "boot-0.example.net");
      std::snprintf(b.host, sizeof b.host, "boot-1.example.net");
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        qvcsvc_set_usr_cfg(1, i % 2 == 0 ? &a : &b);
        saves.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  if (load >= 2) {
    background.emplace_back([&] {
      HostEntry answered{};
      answered.protocol = CSVC_PROTO_HTTP;
      answered.port = 8000;
      std::snprintf(answered.host, sizeof answered.host, "host-0.cdn.example.net");
      std::vector<char> buf(body.size() + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        std::memcpy(buf.data(), body.c_str(), body.size() + 1);
        if (hostdir::net::apply_body(buf.data()) > 0)
          hostdir::change_and_save([&] { hostdir::net::settle_refresh(answered); });
        refreshes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    // Spacing the queries samples every phase of the background cycles.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto t0 = Clock::now();
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(11, &out);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
    std::free(out);
  }
  stop = true;
  for (std::thread& t : background) t.join();
  state.counters["saves"] = static_cast<double>(saves.load());
  state.counters["refreshes"] = static_cast<double>(refreshes.load());
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1.0);
  reset_directory();
}
BENCHMARK(BM_QueryLatency)->ArgName("load")->Arg(0)->Arg(1)->Arg(2)->Iterations(20000)->UseRealTime();

}  // namespace
