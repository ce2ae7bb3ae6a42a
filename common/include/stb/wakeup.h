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

class Wakeup {
 public:
  // Makes the descriptor (close-on-exec, non-blocking). Returns 0 or errno.
  int open() {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_ ? 0 : errno;
  }
  bool ok() const { return fd_.ok(); }
  // The descriptor to poll for POLLIN; -1 before open().
  int fd() const { return fd_.get(); }

  // Makes fd() readable until drain(). Safe from any thread.
  void signal() const {
    const uint64_t one = 1;
    // The only failure of a valid eventfd is a counter at its maximum, which
    // is signalled already.
    (void)retry_eintr([&] { return ::write(fd_.get(), &one, sizeof one); });
  }
  // Takes back every signal so far.
  void drain() const {
    uint64_t count;
    (void)retry_eintr([&] { return ::read(fd_.get(), &count, sizeof count); });
  }
  // True when signalled and not yet drained (does not drain).
  bool signalled() const { return wait_ready(fd_.get(), POLLIN, 0) > 0; }

  void close() { fd_.reset(); }

 private:
  unique_fd fd_;
};

}  // namespace stb
