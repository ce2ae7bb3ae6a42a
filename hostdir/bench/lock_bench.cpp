// What the TV application's UI thread meets while the directory writes its
// store: the latency of qvcsvc_get while another thread keeps changing the
// user's choice (each change saves), and how long a refresh holds the table
// lock (applying a 100-host response, pruning, marking the working host and
// saving). Percentiles are over every query of a run.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_directory.h"
#include "hostdir_int.h"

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

// Queries of 20 hosts of type 11, one every 100 us, while a second thread saves 10 stored
// bootstrap hosts again and again (two user choices in turn, each a real
// write, file sync and directory sync).
void BM_QueryWhileSaving(benchmark::State& state) {
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  reset_directory();
  qvcsvc_init_1();
  qvcsvc_enable(11, 1);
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
  std::atomic<long> saves{0};
  std::thread saver([&] {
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
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    // A UI thread asks now and then, not in a tight loop: spacing the queries
    // samples every phase of the saver's cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto t0 = Clock::now();
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(11, &out);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
    std::free(out);
  }
  stop = true;
  saver.join();
  state.counters["saves"] = static_cast<double>(saves.load());
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1.0);
  reset_directory();
}
BENCHMARK(BM_QueryWhileSaving)->Iterations(20000)->UseRealTime();

}  // namespace
