// Two workloads timed in turn within one benchmark run, so that a ratio
// between them is taken under the same load: a machine that slows down for
// a while slows both, where two runs one after the other would each catch
// a different moment.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace hostdir::bench {

// Each iteration runs one batch of `a` and one of `b`, which goes first
// alternating from iteration to iteration; each callable runs `batch` calls
// and returns the nanoseconds they took. Counters: "<a_name>_ns" and
// "<b_name>_ns" per call, and "ratio", b's time over a's, of this run.
template <class A, class B>
void side_by_side(benchmark::State& state, int batch, const char* a_name, A&& a, const char* b_name, B&& b) {
  double a_ns = 0, b_ns = 0;
  bool a_first = true;
  for (auto _ : state) {
    if (a_first) {
      a_ns += a(batch);
      b_ns += b(batch);
    } else {
      b_ns += b(batch);
      a_ns += a(batch);
    }
    a_first = !a_first;
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  state.counters[std::string(a_name) + "_ns"] = a_ns / calls;
  state.counters[std::string(b_name) + "_ns"] = b_ns / calls;
  state.counters["ratio"] = a_ns > 0 ? b_ns / a_ns : 0;
}

// The nanoseconds `f` takes.
template <class F>
double time_ns(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace hostdir::bench
