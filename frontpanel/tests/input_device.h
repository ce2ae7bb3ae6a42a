// The input device of the front-panel tests: a FIFO in the sandbox root that
// carries whole records, as the device does, and the check of one key stroke.
#pragma once

#include <stb/io.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace stb::testing {

// The input device: a FIFO that carries whole records, as the device does.
class InputDevice {
 public:
  explicit InputDevice(const Sandbox& box) {
    box.make_dirs("/dev/input");
    path_ = box.path("/dev/input/event0");
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) ADD_FAILURE() << "open " << path_;
  }
  ~InputDevice() { ::close(fd_); }

  const std::string& path() const { return path_; }

  // The next record, or false when none arrives within timeout_ms.
  bool next(input_event& ev, int timeout_ms = 2000) {
    if (stb::wait_ready(fd_, POLLIN, static_cast<uint32_t>(timeout_ms)) <= 0) return false;
    return stb::retry_eintr([&] { return ::read(fd_, &ev, sizeof ev); }) == static_cast<ssize_t>(sizeof ev);
  }
  std::vector<input_event> take(std::size_t n) {
    std::vector<input_event> out;
    input_event ev{};
    while (out.size() < n && next(ev)) out.push_back(ev);
    return out;
  }
  bool quiet(int ms) {
    input_event ev{};
    return !next(ev, ms);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

inline long long usec(const input_event& ev) {
  return static_cast<long long>(ev.input_event_sec) * 1000000 + static_cast<long long>(ev.input_event_usec);
}

// Asserts the four records of one key stroke of `code`.
inline void ExpectKeyStroke(const std::vector<input_event>& r, uint16_t code) {
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(EV_KEY, r[0].type);
  EXPECT_EQ(code, r[0].code);
  EXPECT_EQ(1, r[0].value);
  EXPECT_EQ(EV_SYN, r[1].type);
  EXPECT_EQ(SYN_REPORT, r[1].code);
  EXPECT_EQ(0, r[1].value);
  EXPECT_EQ(EV_KEY, r[2].type);
  EXPECT_EQ(code, r[2].code);
  EXPECT_EQ(0, r[2].value);
  EXPECT_EQ(EV_SYN, r[3].type);
  EXPECT_EQ(SYN_REPORT, r[3].code);
  EXPECT_EQ(0, r[3].value);
  // Each sync repeats its key record's time; the release is read after the press.
  EXPECT_EQ(usec(r[0]), usec(r[1]));
  EXPECT_EQ(usec(r[2]), usec(r[3]));
  EXPECT_LE(usec(r[0]), usec(r[2]));
  EXPECT_GE(r[0].input_event_usec, 0);
  EXPECT_LT(r[0].input_event_usec, 1000000);
  const long long now = static_cast<long long>(std::time(nullptr)) * 1000000;
  EXPECT_LT(std::llabs(now - usec(r[0])), 5LL * 1000000) << "time of day, not some other clock";
}

}  // namespace stb::testing
