// How quickly a key reaches the launcher: from a key written into the input
// device (a FIFO in a sandbox) to output(int) running in Java, beside a raw C
// reader of the same device as the anchor, and what the reader costs while
// no key comes. A key is one press record, or four as a remote control's tap
// comes (press, report, release, report). Runs a real JVM in-process.
//
//   build/host/bin/keybridge_bench 2>/dev/null   (stderr carries one log line per key)
#include "keybridge_int.h"

#include <keybridge/keybridge.h>
#include <stb/jni_scope.h>
#include <stb/platform.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include <benchmark/benchmark.h>
#include <jni.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// One KEY_ENTER key in one write: the press alone, or the press, its
// report, the release and its report.
bool write_key(int fd, int records) {
  keybridge::Record r[4]{};
  r[0].type = EV_KEY;
  r[0].code = KEY_ENTER;
  r[0].value = 1;
  r[1].type = EV_SYN;
  r[2].type = EV_KEY;
  r[2].code = KEY_ENTER;
  r[3].type = EV_SYN;
  const ssize_t size = static_cast<ssize_t>(keybridge::kRecordSize) * records;
  return ::write(fd, r, static_cast<std::size_t>(size)) == size;
}

// Keys come one by one, as a person presses them: the next one only once the
// reader has taken every record of the last (and had a moment to finish it).
void settle(int fd) {
  for (int i = 0; i < 1000; ++i) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

constexpr int kWarmUpKeys = 500;

struct Latencies {
  std::vector<double> us;
  void report(benchmark::State& state) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.back();
  }
};

// A BenchLauncher for `capacity` keys, or null.
jobject new_launcher(int capacity) {
  const stb::jni::LocalRef<jclass> cls(g_env, g_env->FindClass("stb/keybridge/BenchLauncher"));
  if (!cls) return nullptr;
  jmethodID ctor = g_env->GetMethodID(cls.get(), "<init>", "(I)V");
  return ctor != nullptr ? g_env->NewObject(cls.get(), ctor, capacity) : nullptr;
}

// A sandbox with the FIFO device, a BenchLauncher and a running bridge.
struct Bridge {
  stb::testing::Sandbox box;
  stb::unique_fd writer;
  // Released after the destructor's CloseKey has ended the reader.
  stb::jni::LocalRef<jobject> target;
  jmethodID await = nullptr;
  bool ok = false;

  explicit Bridge(int capacity) : target(g_env, new_launcher(capacity)) {
    box.make_dirs("/dev/input");
    const std::string device = box.path(keybridge::kDevicePath);
    if (!target || ::mkfifo(device.c_str(), 0600) != 0) return;
    writer.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    const stb::jni::LocalRef<jclass> cls(g_env, g_env->GetObjectClass(target.get()));
    await = g_env->GetMethodID(cls.get(), "await", "(I)J");
    ok = writer.ok() && await != nullptr &&
         Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey(g_env, nullptr, target.get()) == 0;
  }
  ~Bridge() { Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(g_env, nullptr); }

  // Writes key `n` (KEY_ENTER, `records` records) and waits for it; its
  // delivery stamp.
  long long press(int n, int records = 1) {
    if (!write_key(writer.get(), records)) return -1;
    const jlong stamp = g_env->CallLongMethod(target.get(), await, n);
    if (g_env->ExceptionCheck()) {
      g_env->ExceptionClear();
      return -1;
    }
    return stamp;
  }
};

// The anchor: a plain thread that blocks in read() on the same device, takes
// whatever records are there, and stamps each KEY_ENTER press it finds.
struct RawReader {
  stb::testing::Sandbox box;
  stb::unique_fd writer;
  stb::unique_fd reader;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<long long> stamps;
  bool ok = false;

  RawReader() {
    box.make_dirs("/dev/input");
    const std::string device = box.path(keybridge::kDevicePath);
    if (::mkfifo(device.c_str(), 0600) != 0) return;
    writer.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    reader.reset(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    ok = writer.ok() && reader.ok();
    if (ok) thread = std::thread([this] { run(); });
  }
  ~RawReader() {
    // A zero-code record ends the thread.
    keybridge::Record end{};
    end.type = EV_KEY;
    end.value = 1;
    if (thread.joinable()) {
      (void)::write(writer.get(), &end, keybridge::kRecordSize);
      thread.join();
    }
  }
  void run() {
    keybridge::Record records[64];
    for (;;) {
      const ssize_t got = ::read(reader.get(), records, sizeof records);
      if (got <= 0) return;
      for (ssize_t i = 0; i < got / static_cast<ssize_t>(keybridge::kRecordSize); ++i) {
        const keybridge::Record& r = records[i];
        if (r.type != EV_KEY || r.value != 1) continue;
        if (r.code == 0) return;
        const long long now = now_ns(CLOCK_MONOTONIC);
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(now);
        cv.notify_all();
      }
    }
  }
  long long press(int n, int records) {
    if (!write_key(writer.get(), records)) return -1;
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return static_cast<int>(stamps.size()) >= n; })) return -1;
    return stamps[static_cast<std::size_t>(n - 1)];
  }
};

void BM_KeyToJavaLatency(benchmark::State& state) {
  const int keys = static_cast<int>(state.max_iterations);
  const int records = static_cast<int>(state.range(0));
  Bridge bridge(keys + kWarmUpKeys);
  if (!bridge.ok) {
    state.SkipWithError("bridge did not start");
    return;
  }
  Latencies lat;
  lat.us.reserve(static_cast<std::size_t>(keys));
  int n = 0;
  // The launcher's callback is compiled by the JVM after its first calls.
  for (; n < kWarmUpKeys; settle(bridge.writer.get())) {
    if (bridge.press(++n, records) < 0) {
      state.SkipWithError("key not delivered");
      return;
    }
  }
  for (auto _ : state) {
    // System.nanoTime and CLOCK_MONOTONIC are the same clock on Linux.
    const long long t0 = now_ns(CLOCK_MONOTONIC);
    const long long stamp = bridge.press(++n, records);
    if (stamp < 0) {
      state.SkipWithError("key not delivered");
      return;
    }
    const double us = static_cast<double>(stamp - t0) / 1000.0;
    lat.us.push_back(us);
    state.SetIterationTime(us / 1e6);
    settle(bridge.writer.get());
  }
  lat.report(state);
}
BENCHMARK(BM_KeyToJavaLatency)->ArgName("records")->Arg(1)->Arg(4)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_KeyToRawReader(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  RawReader raw;
  if (!raw.ok) {
    state.SkipWithError("no device");
    return;
  }
  Latencies lat;
  int n = 0;
  for (; n < kWarmUpKeys; settle(raw.writer.get())) {
    if (raw.press(++n, records) < 0) {
      state.SkipWithError("key not read");
      return;
    }
  }
  for (auto _ : state) {
    const long long t0 = now_ns(CLOCK_MONOTONIC);
    const long long stamp = raw.press(++n, records);
    if (stamp < 0) {
      state.SkipWithError("key not read");
      return;
    }
    const double us = static_cast<double>(stamp - t0) / 1000.0;
    lat.us.push_back(us);
    state.SetIterationTime(us / 1e6);
    settle(raw.writer.get());
  }
  lat.report(state);
}
BENCHMARK(BM_KeyToRawReader)->ArgName("records")->Arg(1)->Arg(4)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
