// EINTR-safe system calls and exact transfers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

namespace stb {

// Runs `call` again while it fails with EINTR.
template <typename Call>
auto retry_eintr(Call call) -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Reads exactly n bytes. Returns n, 0 when the stream ended before the first
// byte, or -1 on an error or an end of stream after some bytes (errno EIO).
inline ssize_t read_fully(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = retry_eintr([&] { return ::read(fd, p + done, n - done); });
    if (r < 0) return -1;
    if (r == 0) {
      if (done == 0) return 0;
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Writes exactly n bytes. Returns n, or -1 on an error (a write that moves
// nothing counts as an error, errno EIO).
inline ssize_t write_fully(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = retry_eintr([&] { return ::write(fd, p + done, n - done); });
    if (r < 0) return -1;
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace stb
