// Panel key latency: from a key report the panel writes to the four records
// in the input device, through the shipped library's reader thread; the
// reader's CPU time while no key comes; and how long Colse takes. Each with
// the panel driver as a terminal (0), without poll (1), and without poll
// with reads that fail at once while no key is down (2). And what a driver
// whose reads fail costs the box: reads and log lines a minute.
//   frontpanel_bench        (libfrontpanel: every read is also logged)
//   frontpanel_lite_bench   (libfrontpanel_lite)
#include <frontpanel/frontpanel.h>

#include <stb/fd650.h>
#include <stb/io.h>
#include <stb/log_capture.h>

#include <benchmark/benchmark.h>
#include <linux/input.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A box root of its own, the input FIFO in it, the panel stand-in and the
// library opened on both; everything undone when it goes.
class Box {
 public:
  explicit Box(stb::fd650::Mode mode) {
    char templ[] = "/tmp/stb-bench-XXXXXX";
    root_ = ::mkdtemp(templ) != nullptr ? templ : "";
    ::setenv("STB_ROOT", root_.c_str(), 1);
    ::mkdir((root_ + "/dev").c_str(), 0755);
    ::mkdir((root_ + "/dev/input").c_str(), 0755);
    fifo_ = root_ + "/dev/input/event0";
    ::mkfifo(fifo_.c_str(), 0600);
    input_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    panel_ = new stb::fd650::Panel(mode);
    opened_ = panel_->ok() && input_ >= 0 && Java_com_example_jni_TestJNI_Open(nullptr, nullptr) == 1;
  }
  ~Box() {
    Java_com_example_jni_TestJNI_Colse(nullptr, nullptr);
    delete panel_;
    ::close(input_);
    ::unlink(fifo_.c_str());
    ::rmdir((root_ + "/dev/input").c_str());
    ::rmdir((root_ + "/dev").c_str());
    ::rmdir(root_.c_str());
  }
  bool ok() const { return opened_; }
  stb::fd650::Panel& panel() { return *panel_; }

  // Blocks until n whole records have arrived; false after a second without one.
  bool read_records(std::size_t n) {
    input_event ev[4];
    std::size_t got = 0;
    while (got < n) {
      if (stb::wait_ready(input_, POLLIN, 1000) <= 0) return false;
      const ssize_t r = stb::retry_eintr([&] { return ::read(input_, ev, sizeof ev); });
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r) / sizeof(input_event);
    }
    return true;
  }

 private:
  std::string root_;
  std::string fifo_;
  int input_ = -1;
  stb::fd650::Panel* panel_ = nullptr;
  bool opened_ = false;
};

stb::fd650::Mode mode_of(const benchmark::State& state) {
  return static_cast<stb::fd650::Mode>(state.range(0));
}

void KeyReportToRecords(benchmark::State& state) {
  Box box(mode_of(state));
  if (!box.ok()) {
    state.SkipWithError("cannot open the panel");
    return;
  }
  // With failing reads the reader pauses between reads: keys come at
  // random moments, after it has backed off, as a person presses them.
  const bool paced = mode_of(state) == stb::fd650::Mode::kFailingRead;
  std::mt19937 random(1);
  std::uniform_int_distribution<int> gap_ms(100, 300);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    if (!box.panel().send_key(0x57, 0x00) || !box.read_records(4)) {
      state.SkipWithError("key lost");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(KeyReportToRecords)->UseManualTime()->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(KeyReportToRecords)->UseManualTime()->Arg(2)->Iterations(60)->Unit(benchmark::kMicrosecond);

double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void IdleReaderCpu(benchmark::State& state) {
  Box box(mode_of(state));
  clockid_t reader;
  if (!box.ok() || ::pthread_getcpuclockid(disp_id, &reader) != 0) {
    state.SkipWithError("cannot open the panel");
    return;
  }
  // The reader's start is not idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds(reader);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += thread_cpu_seconds(reader) - before;
  }
  state.counters["reader_cpu_us_per_s"] = cpu / wall * 1e6;
}
BENCHMARK(IdleReaderCpu)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

// Colse of a panel whose reader is up, back at its wait or (no poll) in a
// driver read that no report ends.
void ColseTime(benchmark::State& state) {
  Box box(mode_of(state));
  if (!box.ok()) {
    state.SkipWithError("cannot open the panel");
    return;
  }
  std::vector<double> millis;
  for (auto _ : state) {
    state.PauseTiming();
    const unsigned reads = box.panel().reads();
    if (Java_com_example_jni_TestJNI_Open(nullptr, nullptr) != 1 || !box.panel().send_key(0x57, 0x00) ||
        !box.read_records(4)) {
      state.SkipWithError("cannot open the panel");
      return;
    }
    // Without poll, Colse comes when the reader is in its next read.
    if (mode_of(state) == stb::fd650::Mode::kNoPoll && !box.panel().wait_reads(reads + 2, 5000)) {
      state.SkipWithError("the reader read no more");
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    Java_com_example_jni_TestJNI_Colse(nullptr, nullptr);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    millis.push_back(took.count() * 1e3);
    state.PauseTiming();
    // A reader Colse let go ends at the next report, which it drops.
    if (mode_of(state) == stb::fd650::Mode::kNoPoll) box.panel().send_key(0x48, 0x00);
    state.ResumeTiming();
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(ColseTime)->UseManualTime()->Arg(0)->Arg(1)->Arg(2)->Iterations(50)->Unit(benchmark::kMillisecond);

// A driver whose every read fails (no key comes), over one whole minute once
// the reader's back-off has settled: the stand-in's count of reads, the
// reader's log lines (full build; the lite build logs none) and its CPU.
void count_reader_line(void* context, int, const char* tag, const char* text) {
  if (std::string_view(tag) == "pell_Digital" && std::string_view(text).rfind("fd650_keyboard", 0) == 0) {
    static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
  }
}

void FailingDriverCost(benchmark::State& state) {
  std::atomic<unsigned> lines{0};
  stb_log_set_sink(count_reader_line, &lines);
  {
    Box box(stb::fd650::Mode::kFailingRead);
    clockid_t reader;
    if (!box.ok() || ::pthread_getcpuclockid(disp_id, &reader) != 0) {
      state.SkipWithError("cannot open the panel");
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      for (auto _ : state) {
        const unsigned reads = box.panel().reads();
        const unsigned logged = lines.load();
        const double cpu = thread_cpu_seconds(reader);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
        state.counters["reads_per_min"] = (box.panel().reads() - reads) / minutes;
        state.counters["log_lines_per_min"] = (lines.load() - logged) / minutes;
        state.counters["reader_cpu_ms_per_min"] = (thread_cpu_seconds(reader) - cpu) * 1e3 / minutes;
      }
    }
  }
  stb_log_set_sink(nullptr, nullptr);
}
BENCHMARK(FailingDriverCost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
