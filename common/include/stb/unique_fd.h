// Descriptors closed exactly once: a move-only owner, and close_once for the
// process-wide descriptors the libraries export as plain ints.
#pragma once

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace stb {

// Closes `fd` once and leaves -1 behind, so that a later close cannot hit a
// descriptor that has since been reused. close is never retried: the
// descriptor is gone either way. Gives close's result (-1 with EBADF when
// `fd` was already closed).
inline int close_once(int32_t& fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const int r = ::close(fd);
  fd = -1;
  return r;
}

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor (never retried: the descriptor is gone either
  // way) and keeps errno as it was.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      (void)close_once(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace stb
