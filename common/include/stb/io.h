// EINTR-safe system calls and exact transfers.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>
#include <time.h>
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

// Waits up to `wait_ms` for `events` (poll bits) on `fd`. poll, not select:
// a descriptor numbered FD_SETSIZE or above cannot go into an fd_set, and a
// process may hold that many. A wait that a signal ends starts again for the
// rest of its length, so signals arriving faster than the wait can neither
// stretch nor cut it. Returns the events that came (> 0), 0 when the wait ran
// out, or -1 when the wait itself failed (including a descriptor poll calls
// invalid).
inline int wait_ready(int fd, short events, uint32_t wait_ms) {
  const auto now_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // tv_nsec is below 10^9: a 32-bit division, no 64-bit helper on a 32-bit box.
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint32_t>(t.tv_nsec) / 1000000u;
  };
  const uint64_t deadline = now_ms() + wait_ms;
  pollfd p{};
  p.fd = fd;
  p.events = events;
  int r;
  for (;;) {
    const uint64_t now = now_ms();
    const uint64_t left = now < deadline ? deadline - now : 0;
    p.revents = 0;
    r = ::poll(&p, 1, left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left));
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  return p.revents;
}

}  // namespace stb
