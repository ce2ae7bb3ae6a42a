// The reader loop and its stop control against a FIFO that stands in for the
// input device, and OpenKey's failure paths. Delivery into Java is covered by
// the JVM test; here a C++ sink takes the codes, so the thread handling runs
// under the sanitizers.
#include "keybridge_int.h"

#include <keybridge/keybridge.h>
#include <stb/platform.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using keybridge::Record;
using stb::testing::LogCapture;
using stb::testing::Sandbox;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEnter = 28;
constexpr int kUp = 103;
constexpr const char kOpenKeyTag[] = "<TAVDEBUG myKey: Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey : 177>";
constexpr const char kPressTag[] = "<TAVDEBUG myKey: keyboardinput : 143>";

jint close_key() { return Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(nullptr, nullptr); }

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Takes what the reader delivers and notes when its loop returned.
struct Sink {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> codes;
  bool ended = false;

  static void deliver(void* self, int code) {
    auto* s = static_cast<Sink*>(self);
    std::lock_guard<std::mutex> hold(s->lock);
    s->codes.push_back(code);
    s->changed.notify_all();
  }
  static void* run(void* self) {
    keybridge::read_keys(&Sink::deliver, self);
    auto* s = static_cast<Sink*>(self);
    std::lock_guard<std::mutex> hold(s->lock);
    s->ended = true;
    s->changed.notify_all();
    return nullptr;
  }
  bool wait_codes(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return codes.size() >= n; });
  }
  bool wait_ended() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return ended; });
  }
  std::vector<int> taken() {
    std::lock_guard<std::mutex> hold(lock);
    return codes;
  }
};

Record record(int type, int code, int value) {
  Record r{};
  r.type = static_cast<uint16_t>(type);
  r.code = static_cast<uint16_t>(code);
  r.value = value;
  return r;
}

// press, SYN_REPORT, release, SYN_REPORT
std::vector<Record> tap(int code) {
  return {record(EV_KEY, code, 1), record(EV_SYN, SYN_REPORT, 0), record(EV_KEY, code, 0),
          record(EV_SYN, SYN_REPORT, 0)};
}

// CPU time the thread `t` has used so far, in microseconds.
long thread_cpu_us(pthread_t t) {
  clockid_t id;
  if (::pthread_getcpuclockid(t, &id) != 0) return -1;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

// Descriptors open in this process now.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.insert(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return fds;
}

// Descriptors opened since `before` (and still open) that a child process
// would inherit.
std::vector<int> inheritable_since(const std::set<int>& before) {
  std::vector<int> leaked;
  for (int fd : open_descriptors()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (before.count(fd) == 0 && flags != -1 && (flags & FD_CLOEXEC) == 0) leaked.push_back(fd);
  }
  return leaked;
}

// A reader that ends at once: the tests of OpenKey's descriptors need no
// Java side (the JVM tests run the real one).
void* ends_at_once(void*) { return nullptr; }

// A sandbox whose input device is a FIFO: like the device, it hands out
// whole records per read while the writer writes whole records.
class KeyReader : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.make_dirs("/dev/input");
    ASSERT_EQ(0, ::mkfifo(box_.path(keybridge::kDevicePath).c_str(), 0600));
    // Read-write: opening never waits for a reader, and the writer never sees
    // a reader-less FIFO.
    writer_.reset(::open(box_.path(keybridge::kDevicePath).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer_.ok());
  }
  void TearDown() override { close_key(); }

  // Opens the device as OpenKey does and starts the loop with the C++ sink.
  void start() {
    fd_kbd = stb::box_open(keybridge::kDevicePath, O_RDWR);
    ASSERT_GT(fd_kbd, 0);
    ASSERT_EQ(0, keybridge::start_reader(&Sink::run, &sink_));
  }

  // Writes each record with its own write, waiting while the FIFO is full;
  // false once `stop` is set.
  bool write_records(const std::vector<Record>& records, const std::atomic<bool>* stop = nullptr) {
    for (const Record& r : records) {
      for (;;) {
        if (stop != nullptr && stop->load()) return false;
        const ssize_t put = ::write(writer_.get(), &r, keybridge::kRecordSize);
        if (put == static_cast<ssize_t>(keybridge::kRecordSize)) break;
        pollfd p{writer_.get(), POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    return true;
  }

  Sandbox box_;
  stb::unique_fd writer_;
  Sink sink_;
};

}  // namespace

TEST_F(KeyReader, DeliversFilteredKeysAndLogsEveryPress) {
  LogCapture log;
  start();
  std::vector<Record> keys = tap(kEnter);
  for (const Record& r : tap(kUp)) keys.push_back(r);
  ASSERT_TRUE(write_records(keys));
  ASSERT_TRUE(sink_.wait_codes(2));
  EXPECT_EQ((std::vector<int>{kEnter, kUp}), sink_.taken());
  ASSERT_EQ(0, close_key());

  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.tag == kPressTag && r.prio == 4) lines.push_back(r.text);
  }
  // The held-back press of KEY_UP is logged too.
  EXPECT_EQ((std::vector<std::string>{"t.code= 28\n", "t.code= 103\n"}), lines);
}

TEST_F(KeyReader, IdleReaderUsesNoCpuAndCloseKeyEndsItPromptly) {
  start();
  ASSERT_TRUE(write_records(tap(kEnter)));
  ASSERT_TRUE(sink_.wait_codes(1));
  const int device = fd_kbd;

  const long cpu_before = thread_cpu_us(disp_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long cpu_used = thread_cpu_us(disp_id) - cpu_before;
  EXPECT_LT(cpu_used, 20000) << "reader used " << cpu_used << " us of CPU while idle";

  const auto t0 = Clock::now();
  EXPECT_EQ(0, close_key());
  EXPECT_LT(elapsed_ms(t0), 100);
  EXPECT_TRUE(sink_.wait_ended());
  EXPECT_EQ(-1, fd_kbd);
  EXPECT_EQ(-1, ::fcntl(device, F_GETFD)) << "device left open";
  // Nothing left to join or close: returns at once.
  const auto t1 = Clock::now();
  EXPECT_EQ(-1, close_key());
  EXPECT_LT(elapsed_ms(t1), 100);
}

TEST_F(KeyReader, CloseKeyWhileKeysArriveIsPrompt) {
  for (int round = 0; round < 20; ++round) {
    sink_.ended = false;
    start();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (write_records(tap(kEnter), &stop)) {
      }
    });
    ASSERT_TRUE(sink_.wait_codes(sink_.taken().size() + 3));
    const auto t0 = Clock::now();
    EXPECT_EQ(0, close_key());
    const long took = elapsed_ms(t0);
    stop = true;
    flood.join();
    EXPECT_LT(took, 100) << "round " << round;
    EXPECT_TRUE(sink_.wait_ended());
  }
}

TEST_F(KeyReader, EndsByItselfWhenEveryReadFails) {
  struct Case {
    const char* what;
    int flags;
  } const cases[] = {
      {"end of file at every read", O_RDONLY},
      {"read refused (EBADF) at every read", O_WRONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.ended = false;
    fd_kbd = ::open("/dev/null", c.flags | O_CLOEXEC);
    ASSERT_GT(fd_kbd, 0);
    ASSERT_EQ(0, keybridge::start_reader(&Sink::run, &sink_));
    EXPECT_TRUE(sink_.wait_ended());
    const auto t0 = Clock::now();
    EXPECT_EQ(0, close_key());
    EXPECT_LT(elapsed_ms(t0), 100);
  }
}

TEST(KeyBridge, DescriptorsAreCloseOnExec) {
  Sandbox box;
  box.make_dirs("/dev/input");
  ASSERT_EQ(0, ::mkfifo(box.path(keybridge::kDevicePath).c_str(), 0600));
  stb::unique_fd writer(::open(box.path(keybridge::kDevicePath).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.ok());
  const std::set<int> before = open_descriptors();

  ASSERT_EQ(0, keybridge::open_device());
  ASSERT_EQ(0, keybridge::start_reader(&ends_at_once, nullptr));
  EXPECT_EQ((std::vector<int>{}), inheritable_since(before)) << "input device or stop channel";
  EXPECT_EQ(0, close_key());

  const std::string path = box.path("/channel");
  int server = -1, client = -1;
  ASSERT_EQ(0, qvcom_local_srv(path.c_str(), &server));
  ASSERT_EQ(0, qvcom_local_connect(path.c_str(), &client));
  EXPECT_EQ((std::vector<int>{}), inheritable_since(before)) << "local channel sockets";
  ::close(client);
  ::close(server);
}

TEST(KeyBridge, OpenKeyFailures) {
  Sandbox box;
  LogCapture log;

  // No device: the log shows the failed descriptor, nothing is started.
  EXPECT_EQ(-1, Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey(nullptr, nullptr, nullptr));
  EXPECT_FALSE(keybridge::reader_started());
  EXPECT_EQ(nullptr, g_VM);
  const auto t0 = Clock::now();
  EXPECT_EQ(-1, close_key());
  EXPECT_LT(elapsed_ms(t0), 100);

  // The device opened as descriptor 0 counts as a failure as well.
  box.make_dirs("/dev/input");
  ASSERT_EQ(0, ::mkfifo(box.path(keybridge::kDevicePath).c_str(), 0600));
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::close(0);
  const jint rc = Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey(nullptr, nullptr, nullptr);
  const int fd_seen = fd_kbd;
  const bool started = keybridge::reader_started();
  const jint closed = close_key();  // releases the device held at 0
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(0, fd_seen);
  EXPECT_FALSE(started);
  EXPECT_EQ(0, closed);
  EXPECT_EQ(-1, fd_kbd);

  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.tag == kOpenKeyTag && r.prio == 4) lines.push_back(r.text);
  }
  EXPECT_EQ((std::vector<std::string>{" kbd_Open()-> fd_kbd = -1 /n", " kbd_Open()-> fd_kbd = 0 /n"}), lines);
}

TEST(KeyFilter, PacingAndLongPressSurviveAnEndlessStream) {
  // An arrow held long enough to wrap the record counter keeps its cadence.
  keybridge::KeyFilter arrow;
  arrow.feed(record(EV_KEY, kUp, 1));
  arrow.count = keybridge::KeyFilter::kCounterWrap - 1;  // a multiple of 3
  std::vector<int> got;
  for (int i = 0; i < 9; ++i) got.push_back(arrow.feed(record(EV_SYN, SYN_REPORT, 0)));
  EXPECT_EQ((std::vector<int>{kUp, -1, -1, kUp, -1, -1, kUp, -1, -1}), got);
  EXPECT_LT(arrow.count, keybridge::KeyFilter::kCounterWrap);

  keybridge::KeyFilter kp6;
  kp6.feed(record(EV_KEY, keybridge::kKeyKp6, 1));
  kp6.count = keybridge::KeyFilter::kCounterWrap - 1;
  EXPECT_EQ(keybridge::kKeyKp6, kp6.feed(record(EV_KEY, keybridge::kKeyKp6, 2)));
  EXPECT_EQ(-1, kp6.feed(record(EV_KEY, keybridge::kKeyKp6, 2)));
}
