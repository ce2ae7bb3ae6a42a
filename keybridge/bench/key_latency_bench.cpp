// How quickly a key reaches the launcher: from a record written into the input
// device (a FIFO in a sandbox) to output(int) running in Java, and what the
// reader costs while no key comes. Runs a real JVM in-process.
//
//   build/host/bin/keybridge_bench 2>/dev/null   (stderr carries one log line per key)
#include "keybridge_int.h"

#include <keybridge/keybridge.h>
#include <stb/platform.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include <benchmark/benchmark.h>
#include <jni.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

JavaVM* g_jvm = nullptr;
JNIEnv* g_env = nullptr;

long long now_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A sandbox with the FIFO device, a BenchLauncher and a running bridge.
struct Bridge {
  stb::testing::Sandbox box;
  stb::unique_fd writer;
  jobject target = nullptr;
  jmethodID await = nullptr;
  bool ok = false;

  explicit Bridge(int capacity) {
    box.make_dirs("/dev/input");
    const std::string device = box.path(keybridge::kDevicePath);
    if (::mkfifo(device.c_str(), 0600) != 0) return;
    writer.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    jclass cls = g_env->FindClass("com/example/tavlaucher/test/BenchLauncher");
    if (cls == nullptr) return;
    jmethodID ctor = g_env->GetMethodID(cls, "<init>", "(I)V");
    await = g_env->GetMethodID(cls, "await", "(I)J");
    target = g_env->NewObject(cls, ctor, capacity);
    ok = writer.ok() && target != nullptr && await != nullptr &&
         Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey(g_env, nullptr, target) == 0;
  }
  ~Bridge() {
    Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(g_env, nullptr);
    if (target != nullptr) g_env->DeleteLocalRef(target);
  }

  // Writes one KEY_ENTER press and waits for key `n`; its delivery stamp.
  long long press(int n) {
    keybridge::Record r{};
    r.type = EV_KEY;
    r.code = KEY_ENTER;
    r.value = 1;
    if (::write(writer.get(), &r, keybridge::kRecordSize) != static_cast<ssize_t>(keybridge::kRecordSize)) return -1;
    const jlong stamp = g_env->CallLongMethod(target, await, n);
    if (g_env->ExceptionCheck()) {
      g_env->ExceptionClear();
      return -1;
    }
    return stamp;
  }
};

void BM_KeyToJavaLatency(benchmark::State& state) {
  const int keys = static_cast<int>(state.max_iterations);
  Bridge bridge(keys);
  if (!bridge.ok) {
    state.SkipWithError("bridge did not start");
    return;
  }
  std::vector<double> latencies_us;
  latencies_us.reserve(keys);
  int n = 0;
  for (auto _ : state) {
    // System.nanoTime and CLOCK_MONOTONIC are the same clock on Linux.
    const long long t0 = now_ns(CLOCK_MONOTONIC);
    const long long stamp = bridge.press(++n);
    if (stamp < 0) {
      state.SkipWithError("key not delivered");
      return;
    }
    const double us = static_cast<double>(stamp - t0) / 1000.0;
    latencies_us.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies_us.back();
}
BENCHMARK(BM_KeyToJavaLatency)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleReaderCpu(benchmark::State& state) {
  Bridge bridge(1);
  if (!bridge.ok || bridge.press(1) < 0) {
    state.SkipWithError("bridge did not start");
    return;
  }
  clockid_t reader_clock;
  if (::pthread_getcpuclockid(disp_id, &reader_clock) != 0) {
    state.SkipWithError("no CPU clock for the reader");
    return;
  }
  const double seconds = 3.0;
  long long cpu_ns = 0;
  for (auto _ : state) {
    const long long before = now_ns(reader_clock);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    cpu_ns = now_ns(reader_clock) - before;
  }
  state.counters["idle_s"] = seconds;
  state.counters["reader_cpu_us"] = static_cast<double>(cpu_ns) / 1000.0;
}
BENCHMARK(BM_IdleReaderCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::string class_path = std::string("-Djava.class.path=") + KEYBRIDGE_BENCH_CLASSES;
  JavaVMOption options[1];
  options[0].optionString = class_path.data();
  options[0].extraInfo = nullptr;
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = options;
  if (JNI_CreateJavaVM(&g_jvm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK) {
    std::fprintf(stderr, "keybridge_bench: no JVM\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
