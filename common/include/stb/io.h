// EINTR-safe system calls, exact transfers and waits with a deadline.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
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

namespace detail {

// Moves exactly n bytes through `put(p, k)` (a write-like call), retried
// after EINTR. Returns n, or -1 on an error (a transfer that moves nothing
// counts as an error, errno EIO).
template <typename Put>
ssize_t put_fully(const void* buf, size_t n, Put put) {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = retry_eintr([&] { return put(p + done, n - done); });
    if (r < 0) return -1;
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace detail

// Writes exactly n bytes. Returns n, or -1 on an error (a write that moves
// nothing counts as an error, errno EIO).
inline ssize_t write_fully(int fd, const void* buf, size_t n) {
  return detail::put_fully(buf, n, [fd](const unsigned char* p, size_t k) { return ::write(fd, p, k); });
}

// Writes exactly n bytes to a socket with MSG_NOSIGNAL: a peer that went
// away fails the call with EPIPE instead of ending the whole process with
// SIGPIPE. A descriptor that is not a socket (a pipe, a file) is written with
// write(). Returns n, or -1 on an error (a transfer that moves nothing counts
// as an error, errno EIO).
inline ssize_t send_fully(int fd, const void* buf, size_t n) {
  bool socket = true;
  return detail::put_fully(buf, n, [fd, &socket](const unsigned char* p, size_t k) {
    if (socket) {
      const ssize_t r = ::send(fd, p, k, MSG_NOSIGNAL);
      if (r >= 0 || errno != ENOTSOCK) return r;
      socket = false;
    }
    return ::write(fd, p, k);
  });
}

// Milliseconds of the monotonic clock.
inline uint64_t monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // tv_nsec is below 10^9: a 32-bit division, no 64-bit helper on a 32-bit box.
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint32_t>(t.tv_nsec) / 1000000u;
}

// The monotonic clock `ms` from now, as an absolute time for
// clock_nanosleep and condition waits on CLOCK_MONOTONIC.
inline timespec monotonic_after(uint32_t ms) {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// clock_nanosleep's signature, for a sleep that calls another one in tests.
using NanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

// Sleeps `ms` to a deadline on the monotonic clock: a signal that ends the
// sleep early neither shortens nor stretches it. clock_nanosleep gives its
// error as its result, except on Android 5.0 and 5.1 (API 21 and 22), whose
// C library makes the system call as it is: -1, and the error in errno.
inline void sleep_ms(uint32_t ms, NanosleepFn nanosleep_to = ::clock_nanosleep) {
  const timespec until = monotonic_after(ms);
  const int saved = errno;
  for (;;) {
    errno = 0;
    int r = nanosleep_to(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (r == -1) r = errno;
    if (r != EINTR) break;
  }
  errno = saved;
}

// poll() over `n` descriptors for up to `wait_ms` (negative: no limit). A
// wait that a signal ends starts again for the rest of its length, so
// signals arriving faster than the wait can neither stretch nor cut it.
// Returns poll's result: the number of descriptors with events, 0 when the
// wait ran out, -1 when the wait itself failed.
inline int poll_for(pollfd* fds, nfds_t n, int wait_ms) {
  const uint64_t deadline = wait_ms < 0 ? 0 : monotonic_ms() + static_cast<uint32_t>(wait_ms);
  for (;;) {
    int left = -1;
    if (wait_ms >= 0) {
      const uint64_t now = monotonic_ms();
      left = now < deadline ? static_cast<int>(deadline - now) : 0;
    }
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    const int r = ::poll(fds, n, left);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits up to `wait_ms` for `events` (poll bits) on `fd`. poll, not select:
// a descriptor numbered FD_SETSIZE or above cannot go into an fd_set, and a
// process may hold that many. Returns the events that came (> 0), 0 when the
// wait ran out, or -1 when the wait itself failed (including a descriptor
// poll calls invalid, errno EBADF).
inline int wait_ready(int fd, short events, uint32_t wait_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  const int r = poll_for(&p, 1, wait_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait_ms));
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) {
    // poll itself succeeded: errno would still hold whatever came before.
    errno = EBADF;
    return -1;
  }
  return p.revents;
}

}  // namespace stb
