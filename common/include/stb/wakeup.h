// Wakes a thread blocked in poll(): the thread polls fd() beside what it
// reads, and another thread calls signal(). One eventfd: signals before the
// wait are not lost, any number of them is one wake-up, and the counter can
// never fill up the way a pipe does.
#pragma once

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>

namespace stb {

// The wake-up without an owner's destructor, for the libraries'
// process-wide globals, which close it explicitly: a global with a
// destructor registers it through the C++ runtime's atexit, code the box's
// libraries do not carry. Everywhere else, use Wakeup.
class WakeupFd {
 public:
  constexpr WakeupFd() = default;
  WakeupFd(const WakeupFd&) = delete;
  WakeupFd& operator=(const WakeupFd&) = delete;

  // Makes the descriptor (close-on-exec, non-blocking), closing any earlier
  // one. Returns 0 or errno.
  int open() {
    close();
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0 ? 0 : errno;
  }
  bool ok() const { return fd_ >= 0; }
  // The descriptor to poll for POLLIN; -1 before open().
  int fd() const { return fd_; }

  // Makes fd() readable until drain(). Safe from any thread.
  void signal() const {
    const uint64_t one = 1;
    // The only failure of a valid eventfd is a counter at its maximum, which
    // is signalled already.
    (void)retry_eintr([&] { return ::write(fd_, &one, sizeof one); });
  }
  // Takes back every signal so far.
  void drain() const {
    uint64_t count;
    (void)retry_eintr([&] { return ::read(fd_, &count, sizeof count); });
  }
  // True when signalled and not yet drained (does not drain).
  bool signalled() const { return wait_ready(fd_, POLLIN, 0) > 0; }

  // Closes the descriptor once; errno stays as it was.
  void close() {
    if (fd_ < 0) return;
    const int saved = errno;
    (void)close_once(fd_);
    errno = saved;
  }

 private:
  int32_t fd_ = -1;
};

// The wake-up that closes itself when its owner goes.
class Wakeup : public WakeupFd {
 public:
  Wakeup() = default;
  ~Wakeup() { close(); }
};

}  // namespace stb
