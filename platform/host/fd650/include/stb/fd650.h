// Host stand-in for the FD650 front-panel driver.
//
// The device is a pseudo-terminal in raw mode whose terminal side is linked
// at the box path "/dev/fd650_dev" (under STB_ROOT): what the library writes
// there (8-byte display frames) arrives at the panel side, and key reports
// the panel side writes are what the library reads. A terminal answers no
// driver requests, so an `ioctl` interposer (linked into a test program, or
// preloaded as libstb_fd650_ioctl.so) hands every ioctl made on this device to
// the stand-in, which records the request and its argument and gives the
// result the test chose. Requests travel over an abstract unix socket named
// after the terminal's device number.
//
// A terminal polls and blocks like a well-behaved driver. The box's drivers
// are not all like that, so the test picks the driver the library meets
// (Mode); the interposer then also takes over poll and read on the device,
// asking the stand-in for its mode over the same socket.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/sysmacros.h>

#include <stb/unique_fd.h>
#include <stb/wakeup.h>

namespace stb::fd650 {

inline constexpr const char* kDevicePath = "/dev/fd650_dev";
inline constexpr std::size_t kFrameSize = 8;
using Frame = std::array<uint8_t, kFrameSize>;

// One driver request as it arrived.
struct Request {
  uint64_t request;
  uint64_t argument;
};

// The driver the library meets at the device.
enum class Mode : int32_t {
  kTerminal = 0,     // poll waits for a report, read blocks until one
  kNoPoll = 1,       // implements no poll: always reported readable, read blocks until a report
  kFailingRead = 2,  // no poll, and read fails at once (EIO) while no key is down
};

// What travels between the interposer and the stand-in.
enum class MessageKind : uint32_t {
  kIoctl = 0,  // a driver request: answered with the result the test chose
  kMode = 1,   // which Mode the driver runs in (asked at a poll): answered with it as the result
  kRead = 2,   // the same, asked as the library reads the device; the stand-in counts these
};
struct RequestMessage {
  MessageKind kind;
  uint32_t unused;
  uint64_t request;
  uint64_t argument;
};
struct ReplyMessage {
  int32_t result;
  int32_t error;  // errno when result is -1
};

// Abstract socket name (without the leading NUL) of the stand-in behind the
// terminal with device number `rdev`. A fixed buffer: the interposer runs in
// processes that must not abort on a failed allocation.
inline constexpr std::size_t kSocketNameMax = 48;
struct SocketName {
  char text[kSocketNameMax];
  std::size_t size;
};
inline SocketName socket_name(uint64_t rdev) {
  SocketName name{};
  const int n = std::snprintf(name.text, sizeof name.text, "stb-fd650-%u:%u", static_cast<unsigned>(major(rdev)),
                              static_cast<unsigned>(minor(rdev)));
  name.size = n > 0 ? static_cast<std::size_t>(n) : 0;
  return name;
}

class Panel {
 public:
  // Creates the device, driven as `mode`, and links it at kDevicePath under STB_ROOT.
  explicit Panel(Mode mode = Mode::kTerminal);
  // Removes the link (unless another panel has replaced it), the device, and
  // the directories it made for the link that are empty again.
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  bool ok() const { return ok_; }
  // The terminal the link points to, e.g. "/dev/pts/3".
  const std::string& terminal() const { return terminal_; }

  // The next display frame the library wrote; false when none came in time.
  bool read_frame(Frame& frame, int timeout_ms);
  // The same without a time limit; false once `stop_fd` is readable (it is
  // not drained) or the panel side has gone.
  bool wait_frame(Frame& frame, int stop_fd);
  // Panel side writes `n` bytes in one write (a key report is two).
  bool send(const uint8_t* bytes, std::size_t n);
  bool send_key(uint8_t key, uint8_t state) {
    const uint8_t report[2] = {key, state};
    return send(report, sizeof report);
  }
  // Waits until the library has read everything sent so far.
  bool wait_drained(int timeout_ms);
  // The panel goes away: from now on every read of the device fails at once.
  void hang_up();

  // The driver the library meets from its next poll or read on.
  void set_mode(Mode mode) { mode_.store(mode); }
  Mode mode() const { return mode_.load(); }
  // Reads of the device the library has begun since the panel was made.
  unsigned reads() const;
  // Waits until it has begun `n`; false when it did not within timeout_ms.
  bool wait_reads(unsigned n, int timeout_ms);

  // The result that driver requests get (-1 sets errno to `error`).
  void set_result(int32_t result, int32_t error = 0);
  // The requests seen so far, in order.
  std::vector<Request> requests() const;
  // Called for every request, on the stand-in's thread, before it is answered.
  void on_request(std::function<void(const Request&)> callback);

 private:
  void serve();
  bool take_frame(Frame& frame, uint64_t deadline_ms, int stop_fd);

  bool ok_ = false;
  std::atomic<Mode> mode_;
  stb::unique_fd master_;
  stb::unique_fd terminal_fd_;  // held so the terminal keeps its settings between opens
  stb::unique_fd listen_;
  stb::Wakeup wake_;  // ends the server thread
  std::string terminal_;
  std::string link_;
  std::vector<std::string> made_dirs_;  // in the order they were made
  std::thread server_;

  mutable std::mutex lock_;
  std::condition_variable read_begun_;
  unsigned reads_ = 0;
  std::vector<Request> requests_;
  ReplyMessage reply_{0, 0};
  std::function<void(const Request&)> callback_;
};

}  // namespace stb::fd650
