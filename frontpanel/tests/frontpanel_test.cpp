// The shipped front-panel library (full or lite, FRONTPANEL_LITE) against the
// FD650 stand-in and a FIFO in place of the input device.
//
// Open, Colse, Time, Sleep, Read and setCurrentStatus never touch their
// JNIEnv, so they are called here directly; Write and AddStr need a JVM and
// are covered by the JVM suite.
#include <frontpanel/frontpanel.h>
#include "input_device.h"

#include <stb/fd650.h>
#include <stb/fd650_display.h>
#include <stb/platform.h>
#include <stb/testing/sandbox.h>

#include <stb/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

constexpr bool kLite = FRONTPANEL_LITE != 0;

using stb::fd650::Mode;
using stb::fd650::Panel;
using stb::testing::ExpectKeyStroke;
using stb::testing::InputDevice;
using stb::testing::LogCapture;
using stb::testing::Sandbox;
using Clock = std::chrono::steady_clock;

jint Open() { return Java_com_example_jni_TestJNI_Open(nullptr, nullptr); }
jint Colse() { return Java_com_example_jni_TestJNI_Colse(nullptr, nullptr); }
void SetCurrentStatus(jint v) { Java_com_example_jni_TestJNI_setCurrentStatus(nullptr, nullptr, v); }

bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// The full build keeps the input device open past Colse; the next case
// makes an input device of its own.
void CloseKeptInput() {
  if (fd_kbd >= 0) ::close(fd_kbd);
  fd_kbd = -1;
}

// Calls `visit(fd, descriptor flags)` for each descriptor open in this process.
void for_each_descriptor(const std::function<void(int, int)>& visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    const int flags = e->d_name[0] != '.' && fd != own ? ::fcntl(fd, F_GETFD) : -1;
    if (flags != -1) visit(fd, flags);
  }
  ::closedir(dir);
}

// Descriptors of this process open on the file at `path`.
int open_count(const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return -1;
  const std::string target(real);
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    char link[PATH_MAX];
    const std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(fd_path.c_str(), link, sizeof link - 1);
    if (len > 0 && target == std::string(link, static_cast<std::size_t>(len))) ++n;
  }
  ::closedir(dir);
  return n;
}

// An open panel: the stand-in, the input device and a successful Open.
class OpenPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(panel_.ok());
    ASSERT_EQ(1, Open());
  }
  void TearDown() override { Colse(); }

  std::vector<input_event> Press(uint8_t key, uint8_t state = 0) {
    EXPECT_TRUE(panel_.send_key(key, state));
    return input_.take(4);
  }

  Sandbox box_;
  Panel panel_;
  InputDevice input_{box_};
};
using session = OpenPanel;

TEST(panel, InitialStateAndSegmentTable) {
  EXPECT_EQ(-1, fd650_fd);
  EXPECT_EQ(-1, fd_kbd);
  EXPECT_EQ(0, vType);
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, key_value);
  static const uint8_t expected[44] = {
      '0', 0x3F, '1', 0x06, '2', 0x5B, '3', 0x4F, '4', 0x66, '5', 0x6D, '6', 0x7D, '7', 0x07,
      '8', 0x7F, '9', 0x6F, 'a', 0x77, 'A', 0x77, 'b', 0x7C, 'B', 0x7C, 'c', 0x58, 'C', 0x39,
      'd', 0x5E, 'D', 0x5E, 'e', 0x79, 'E', 0x79, 'f', 0x71, 'F', 0x71,
  };
  ASSERT_EQ(sizeof expected, sizeof BCD_decode_tab);
  EXPECT_EQ(0, std::memcmp(expected, BCD_decode_tab, sizeof expected));
  // The stand-in's display lights what the library's table says.
  ASSERT_EQ(sizeof BCD_decode_tab, sizeof stb::fd650::kCharacterSegments);
  EXPECT_EQ(0, std::memcmp(stb::fd650::kCharacterSegments, BCD_decode_tab, sizeof BCD_decode_tab));
}

TEST_F(session, EachKeyReportInjectsOneKeyStrokeWhateverItsState) {
  static const struct {
    uint8_t key;
    uint16_t code;
  } cases[] = {
      {0x47, 108}, {0x4F, 103}, {0x57, 28}, {0x5F, 158}, {0x67, 105}, {0x6F, 106}, {0x77, 116},
  };
  for (const auto& c : cases) {
    for (uint8_t state : {0x00, 0x01, 0x02}) {
      SCOPED_TRACE(::testing::Message() << "key byte 0x" << std::hex << int{c.key} << " state " << int{state});
      ExpectKeyStroke(Press(c.key, state), c.code);
    }
  }
  EXPECT_TRUE(input_.quiet(50));
}

TEST_F(session, OtherKeyBytesInjectNothing) {
  // Each ignored report is followed by a known key: the next records must be
  // that key's, so nothing came from the ignored one.
  for (uint8_t key : {0x48, 0x46, 0x00, 0xFF, 0x4E, 0x7F, 0x3F, 0x87}) {
    SCOPED_TRACE(::testing::Message() << "key byte 0x" << std::hex << int{key});
    ASSERT_TRUE(panel_.send_key(key, 0));
    ExpectKeyStroke(Press(0x57), KEY_ENTER);
  }
}

TEST_F(session, UnderscoreKeyFollowsTheCurrentStatus) {
  static const struct {
    jint status;
    uint16_t code;
  } cases[] = {{0, KEY_BACK}, {1, KEY_MENU}, {-1, KEY_MENU}, {0, KEY_BACK}, {0x7FFFFFFF, KEY_MENU}, {-0x7FFFFFFF - 1, KEY_MENU}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SetCurrentStatus(c.status);
    EXPECT_EQ(c.status, vType);
    ExpectKeyStroke(Press(0x5F), c.code);
  }
}

TEST_F(session, ShortReportInjectsNothing) {
  const uint8_t lone = 0x57;
  ASSERT_TRUE(panel_.send(&lone, 1));
  ASSERT_TRUE(panel_.wait_drained(2000));
  EXPECT_TRUE(input_.quiet(50));
  // The lone byte does not pair up with the next report.
  ExpectKeyStroke(Press(0x47), KEY_DOWN);
}

TEST_F(session, ColseEndsTheReaderPromptlyAndClosesItsDevices) {
  ExpectKeyStroke(Press(0x77), KEY_POWER);  // the reader is up and blocked in its wait
  const int kbd = fd_kbd;
  const auto start = Clock::now();
  EXPECT_EQ(0, Colse());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(-1, fd650_fd);
  if (kLite) {
    EXPECT_EQ(-1, fd_kbd);
    EXPECT_FALSE(is_open(kbd));
  } else {
    EXPECT_EQ(kbd, fd_kbd);  // the full build keeps the input device open
    EXPECT_TRUE(is_open(kbd));
  }
  ASSERT_TRUE(panel_.send_key(0x57, 0));
  EXPECT_TRUE(input_.quiet(100)) << "a key was injected after Colse";

  // Opened again: one reader, keys flow again, and the input device the
  // full build kept open is replaced rather than held twice.
  ASSERT_EQ(1, Open());
  EXPECT_EQ(2, open_count(input_.path()));  // ours and the library's
  ExpectKeyStroke(input_.take(4), KEY_ENTER);  // the report that waited
  ExpectKeyStroke(Press(0x4F), KEY_UP);
  EXPECT_TRUE(input_.quiet(50));
}

TEST_F(session, SecondOpenKeepsOneReaderAndNoStrayDescriptors) {
  const int panel_fds = open_count(panel_.terminal());
  const int input_fds = open_count(input_.path());
  ASSERT_EQ(1, Open());
  EXPECT_EQ(panel_fds, open_count(panel_.terminal()));
  EXPECT_EQ(input_fds, open_count(input_.path()));
  ExpectKeyStroke(Press(0x67), KEY_LEFT);
  EXPECT_TRUE(input_.quiet(50)) << "two readers";
  const auto start = Clock::now();
  EXPECT_EQ(0, Colse());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(panel, DescriptorsAreCloseOnExec) {
  Sandbox box;
  Panel panel;
  ASSERT_TRUE(panel.ok());
  InputDevice input(box);
  std::vector<int> before;
  for_each_descriptor([&](int fd, int) { before.push_back(fd); });
  ASSERT_EQ(1, Open());
  ASSERT_TRUE(panel.send_key(0x57, 0));
  ExpectKeyStroke(input.take(4), KEY_ENTER);  // the reader holds all it needs
  std::vector<int> inheritable;
  for_each_descriptor([&](int fd, int flags) {
    if ((flags & FD_CLOEXEC) == 0 && std::find(before.begin(), before.end(), fd) == before.end()) {
      inheritable.push_back(fd);
    }
  });
  EXPECT_EQ((std::vector<int>{}), inheritable) << "a child process would inherit these";
  EXPECT_EQ(0, Colse());
  CloseKeptInput();
}

TEST(panel, ColseWithoutOpenReturnsAtOnce) {
  Sandbox box;
  auto start = Clock::now();
  EXPECT_EQ(-1, Colse());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));

  ASSERT_EQ(-1, Open());  // no panel device
  start = Clock::now();
  Colse();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(panel, OpenWithoutPanelDeviceLeavesTheInputDeviceAlone) {
  Sandbox box;
  InputDevice input(box);
  EXPECT_EQ(-1, Open());
  EXPECT_EQ(-1, fd650_fd);
  EXPECT_EQ(-1, fd_kbd);
}

TEST(panel, OpenWithoutInputDeviceLeavesThePanelOpen) {
  Sandbox box;
  Panel panel;
  ASSERT_TRUE(panel.ok());
  LogCapture log;
  EXPECT_EQ(-1, Open());
  const auto lines = log.records();
  if (kLite) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(" TestJNI_Open()-> fd_kbd = -1 /n", lines[1].text);
    EXPECT_EQ("Can not open keyboard input file\n", lines[2].text);
  }
  EXPECT_TRUE(is_open(fd650_fd));
  EXPECT_EQ(-1, fd_kbd);
  const auto start = Clock::now();
  EXPECT_EQ(kLite ? -1 : 0, Colse());  // no reader to wait for; the lite build's second close has nothing
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(-1, fd650_fd);
}

TEST_F(session, DriverRequestsCarryTheirNumberAndArgumentTwo) {
  panel_.set_result(7);
  EXPECT_EQ(7, Java_com_example_jni_TestJNI_Time(nullptr, nullptr, 99, 0x4D2));
  EXPECT_EQ(7, Java_com_example_jni_TestJNI_Sleep(nullptr, nullptr));
  // A request number with the top bit set is the driver's 32-bit value.
  EXPECT_EQ(7, Java_com_example_jni_TestJNI_Time(nullptr, nullptr, 0, static_cast<jint>(0x80046502u)));
  panel_.set_result(-1, EIO);
  errno = 0;
  EXPECT_EQ(-1, Java_com_example_jni_TestJNI_Time(nullptr, nullptr, 0, 5));
  EXPECT_EQ(EIO, errno);

  const auto seen = panel_.requests();
  ASSERT_EQ(4u, seen.size());
  const uint64_t expected[4] = {0x4D2, 1, 0x80046502u, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i], seen[i].request) << i;
    EXPECT_EQ(2u, seen[i].argument) << i;
  }
}

TEST(panel, DriverRequestsBeforeOpenFailOnTheClosedDescriptor) {
  Sandbox box;
  Panel panel;
  // The system call fails on descriptor -1 (EBADF on a kernel; an emulator may say otherwise).
  EXPECT_EQ(-1, Java_com_example_jni_TestJNI_Sleep(nullptr, nullptr));
  EXPECT_EQ(-1, Java_com_example_jni_TestJNI_Time(nullptr, nullptr, 0, 3));
  EXPECT_TRUE(panel.requests().empty());
  EXPECT_EQ(1, Java_com_example_jni_TestJNI_Read(nullptr, nullptr));
}

TEST(panel, SimulateKeyWritesFourRecords) {
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_NONBLOCK | O_CLOEXEC));
  simulate_key(p[1], 116);
  simulate_key(p[1], 0x10000 | KEY_ENTER);  // only the low 16 bits are the code
  std::vector<input_event> r(9);
  const ssize_t got = ::read(p[0], r.data(), r.size() * sizeof(input_event));
  ASSERT_EQ(static_cast<ssize_t>(8 * sizeof(input_event)), got) << "eight whole records of the platform's size";
  ExpectKeyStroke({r.begin(), r.begin() + 4}, KEY_POWER);
  ExpectKeyStroke({r.begin() + 4, r.begin() + 8}, KEY_ENTER);

  // Invalid descriptors: nothing written anywhere, and it returns.
  simulate_key(-1, 116);
  const int closed = p[1];
  ::close(p[1]);
  simulate_key(closed, 116);
  EXPECT_EQ(0, ::read(p[0], r.data(), sizeof(input_event)));  // end of the pipe, no record
  ::close(p[0]);
}

TEST_F(session, LogLinesOfTheFullBuildAndSilenceOfTheLite) {
  Colse();  // start again from a closed panel, with the log watching
  LogCapture log;
  ASSERT_EQ(1, Open());
  const int panel = fd650_fd;
  const int kbd = fd_kbd;
  ExpectKeyStroke(Press(0x57, 0x00), KEY_ENTER);
  ExpectKeyStroke(Press(0x57, 0x01), KEY_ENTER);
  EXPECT_EQ(1, Java_com_example_jni_TestJNI_Read(nullptr, nullptr));
  Colse();
  ASSERT_EQ(0, ::unlink(box_.path("/dev/fd650_dev").c_str()));
  EXPECT_EQ(-1, Open());

  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    EXPECT_EQ(ANDROID_LOG_INFO, r.prio);
    EXPECT_EQ("pell_Digital", r.tag);
    lines.push_back(r.text);
  }
  if (kLite) {
    EXPECT_TRUE(lines.empty()) << lines.front();
    return;
  }
  const std::vector<std::string> expected = {
      " TestJNI_Open()-> fd650_fd = " + std::to_string(panel) + " /n",
      " TestJNI_Open()-> fd_kbd = " + std::to_string(kbd) + " /n",
      "fd650_keyboard count: 2  \n",
      "fd650_keyboard : 87   down\n",
      "fd650_keyboard count: 2  \n",
      "fd650_keyboard : 87  up\n",
      " Java_com_example_jni_TestJNI_Read/n",
      " TestJNI_Open()-> fd650_fd = -1 /n",
      std::string(" open fd650_fd error: ") + std::strerror(ENOENT) + "\n",
  };
  EXPECT_EQ(expected, lines);
}

// The box's panel drivers differ from the terminal stand-in: one implements
// no poll (always readable, read blocks until a report), another also fails
// its reads at once while no key is down. Open and Colse must hold up with each.
struct DriverCase {
  const char* name;
  Mode mode;
};
const DriverCase kDrivers[] = {
    {"terminal", Mode::kTerminal},
    {"no poll", Mode::kNoPoll},
    {"no poll, failing reads", Mode::kFailingRead},
};

// Runs `call` on a thread of its own and waits for it for up to 10 s, which
// no key ever ends: a call that waits for the panel is unblocked afterwards by
// a key report, so the suite fails instead of hanging.
bool ReturnsWithoutAKey(Panel& panel, const std::function<void()>& call) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::thread caller([&] {
    call();
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> hold(lock);
    returned = changed.wait_for(hold, std::chrono::seconds(10), [&] { return done; });
  }
  if (!returned) panel.send_key(0x48, 0);  // a byte no key row has
  caller.join();
  return returned;
}

TEST(drivers, OpenAndColseReturnWhateverTheDriver) {
  for (const DriverCase& driver : kDrivers) {
    SCOPED_TRACE(driver.name);
    Sandbox box;
    Panel panel(driver.mode);
    ASSERT_TRUE(panel.ok());
    InputDevice input(box);
    ASSERT_EQ(1, Open());
    ASSERT_TRUE(panel.send_key(0x77, 0));
    ExpectKeyStroke(input.take(4), KEY_POWER);
    // Without poll the reader goes straight back into a read that only a
    // report ends: Colse meets it there. Counted from the panel's start: the
    // reader's first read may begin before or after Open returns.
    if (driver.mode == Mode::kNoPoll) {
      ASSERT_TRUE(panel.wait_reads(2, 5000));
    }

    jint closed = -2;
    EXPECT_TRUE(ReturnsWithoutAKey(panel, [&] { closed = Colse(); })) << "Colse waited for a key";
    EXPECT_EQ(0, closed);
    EXPECT_EQ(-1, fd650_fd);

    // Opened again, and then a second Open over the first: each replaces
    // the reader before it, yet one key report still makes one key stroke.
    jint opened = 0;
    EXPECT_TRUE(ReturnsWithoutAKey(panel, [&] { opened = Open(); })) << "Open after Colse";
    EXPECT_EQ(1, opened);
    EXPECT_TRUE(ReturnsWithoutAKey(panel, [&] { opened = Open(); })) << "second Open waited for a key";
    EXPECT_EQ(1, opened);
    ASSERT_TRUE(panel.send_key(0x57, 0));
    ExpectKeyStroke(input.take(4), KEY_ENTER);
    ASSERT_TRUE(panel.send_key(0x4F, 0));
    ExpectKeyStroke(input.take(4), KEY_UP);
    EXPECT_TRUE(input.quiet(50)) << "a report injected twice";

    EXPECT_TRUE(ReturnsWithoutAKey(panel, [&] { closed = Colse(); })) << "final Colse";
    EXPECT_EQ(0, closed);
    // A reader that Colse could not reach (no poll) takes the next report
    // when it comes, and injects nothing: the panel is closed.
    ASSERT_TRUE(panel.send_key(0x67, 0));
    if (driver.mode == Mode::kNoPoll) {
      ASSERT_TRUE(panel.wait_drained(5000));
    }
    EXPECT_TRUE(input.quiet(50)) << "a key injected after Colse";
    CloseKeptInput();
  }
}

// A panel driver whose reads fail is read again after a pause that doubles
// from 10 ms up to a second: the ninth failed read in a row is the first
// followed by the longest pause, and the eight pauses before it add up to
// 10 + 20 + 40 + 80 + 160 + 320 + 640 + 1000 ms.
constexpr unsigned kReadsToLongestPause = 9;
constexpr int kBackOffTotalMs = 2270;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The full build's reader lines: {count lines, key lines}. Every count line
// is `count_line`.
std::pair<int, int> failed_read_lines(const LogCapture& log, const std::string& count_line) {
  std::pair<int, int> n{0, 0};
  for (const auto& r : log.records()) {
    if (r.text.rfind("fd650_keyboard", 0) != 0) continue;
    EXPECT_EQ("pell_Digital", r.tag);
    EXPECT_EQ(ANDROID_LOG_INFO, r.prio);
    if (r.text.rfind("fd650_keyboard count:", 0) == 0) {
      EXPECT_EQ(count_line, r.text);
      ++n.first;
    } else {
      // The report buffer is never filled: key byte 0, state 0.
      EXPECT_EQ("fd650_keyboard : 0   down\n", r.text);
      ++n.second;
    }
  }
  return n;
}

// A driver that fails every read: the panel hung up (poll says so at once,
// and reads find the end of the file), or a driver without poll whose reads
// fail (EIO) while no key is down. The time the reads take can only grow
// under load, so their count is checked against the pauses, not against a
// clock window.
TEST(drivers, FailingReadsBackOffToOneASecondAndColseCutsThePauseShort) {
  static const struct {
    const char* name;
    Mode mode;
    bool hang_up;
    const char* count_line;
  } cases[] = {
      {"panel hung up", Mode::kTerminal, true, "fd650_keyboard count: 0  \n"},
      {"no poll, failing reads", Mode::kFailingRead, false, "fd650_keyboard count: -1  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    Panel panel(c.mode);
    ASSERT_TRUE(panel.ok());
    InputDevice input(box);
    LogCapture log;
    const auto start = Clock::now();
    ASSERT_EQ(1, Open());
    clockid_t reader_clock;
    ASSERT_EQ(0, ::pthread_getcpuclockid(disp_id, &reader_clock));
    if (c.hang_up) panel.hang_up();

    ASSERT_TRUE(panel.wait_reads(kReadsToLongestPause, 20000));
    EXPECT_GE(ms_since(start), kBackOffTotalMs) << "failed reads retried faster than the back-off";
    // Nor does it spin outside its reads: little CPU for 2.27 s of pauses.
    timespec cpu{};
    ::clock_gettime(reader_clock, &cpu);
    EXPECT_LT(cpu.tv_sec * 1000 + cpu.tv_nsec / 1000000, 250) << "the reader keeps the CPU busy";
    // Two lines for each failed read, logged before the next read begins:
    // all the reads before the last one, and perhaps that one.
    const auto [counts, keys] = failed_read_lines(log, c.count_line);
    if (kLite) {
      EXPECT_EQ(0, counts + keys);
    } else {
      EXPECT_GE(counts, static_cast<int>(kReadsToLongestPause) - 1);
      EXPECT_LE(counts, static_cast<int>(kReadsToLongestPause));
      EXPECT_TRUE(keys == counts || keys == counts - 1) << counts << " reads, " << keys << " key lines";
    }
    EXPECT_TRUE(input.quiet(10)) << "a failed read injected a key";

    // The reader is in its one-second pause: Colse does not wait it out.
    const auto closing = Clock::now();
    jint closed = -2;
    EXPECT_TRUE(ReturnsWithoutAKey(panel, [&] { closed = Colse(); }));
    EXPECT_LT(ms_since(closing), 500) << "Colse waited for the reader's pause";
    EXPECT_EQ(0, closed);
    CloseKeptInput();
  }
}

// A driver that fails while no key is down still delivers its keys: a key
// waits out at most the longest pause, and the good read starts the back-off
// again from its shortest pause.
TEST(drivers, FailingDriverDeliversAKeyWithinAPauseAndStartsAfresh) {
  Sandbox box;
  Panel panel(Mode::kFailingRead);
  ASSERT_TRUE(panel.ok());
  InputDevice input(box);
  ASSERT_EQ(1, Open());
  ASSERT_TRUE(panel.wait_reads(kReadsToLongestPause, 20000));

  const auto sent = Clock::now();
  ASSERT_TRUE(panel.send_key(0x57, 0));
  input_event first{};
  ASSERT_TRUE(input.next(first, 5000)) << "the key never came";
  std::vector<input_event> key{first};
  for (const input_event& ev : input.take(3)) key.push_back(ev);
  ExpectKeyStroke(key, KEY_ENTER);
  // One pause (1000 ms) and some scheduling; a longer back-off is not this.
  EXPECT_LT(ms_since(sent), 2500) << "a key waited longer than the longest pause";

  // Afresh: the next four reads are 150 ms of pauses apart at most, where
  // the longest pause would take three seconds.
  const auto after = Clock::now();
  EXPECT_TRUE(panel.wait_reads(panel.reads() + 4, 2000))
      << "no new reads in " << ms_since(after) << " ms: the good read did not reset the back-off";
  EXPECT_TRUE(input.quiet(10));
  Colse();
  CloseKeptInput();
}

}  // namespace
