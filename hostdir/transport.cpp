// IPv4 TCP with bounded waits: resolution, two-stage connect, and send and
// receive that wait for readiness before every transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net_int.h"
#include "qvcsvc_net.h"
#include "stb/export.h"
#include "stb/io.h"
#include "stb/unique_fd.h"

namespace hostdir::net {

int wait_ready(int fd, short events, uint32_t wait_ms) {
  // poll rather than select: a descriptor numbered FD_SETSIZE or above cannot
  // be put into an fd_set, and the process may hold that many.
  // A wait that a signal ends is started again for the rest of its length,
  // so signals arriving faster than the wait cannot stretch it without end.
  const uint32_t start = qvcsvc_get_time_ms();
  pollfd p{};
  p.fd = fd;
  p.events = events;
  int r;
  for (;;) {
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    const uint32_t left = elapsed < wait_ms ? wait_ms - elapsed : 0;
    p.revents = 0;
    r = ::poll(&p, 1, left > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(left));
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  return p.revents;
}

timespec monotonic_after(uint32_t ms) {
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

void sleep_ms(uint32_t ms) {
  // To a deadline: a signal ends clock_nanosleep early, and sleeping again
  // to the same absolute time neither stretches nor shortens the pause.
  const timespec until = monotonic_after(ms);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace hostdir::net

namespace {

using hostdir::net::aborted;
using hostdir::net::wait_ready;

void set_nonblocking(int sk, int on) { ::ioctl(sk, FIONBIO, &on); }

// Length of one wait: with an abort flag no wait is longer than the poll
// interval, so the flag is looked at least that often.
uint32_t first_wait(uint32_t timeout_ms, const int* abort_flag, uint32_t poll_ms) {
  if (abort_flag == nullptr) return timeout_ms;
  if (timeout_ms != 0 && poll_ms == 0) poll_ms = 1;
  return poll_ms < timeout_ms ? poll_ms : timeout_ms;
}

enum class Direction { kSend, kRecv };

// Shared loop of send and receive: wait, move what the socket takes, and
// repeat against the one deadline set at the start.
int32_t transfer(Direction dir, int sk, unsigned char* buf, int len, int flags,
                 uint32_t timeout_ms, const int* abort_flag, uint32_t poll_ms) {
  if (buf == nullptr || sk < 0 || len < 1) return -1;
  const uint32_t start = qvcsvc_get_time_ms();
  int done = 0;
  uint32_t wait = timeout_ms;
  const short want = dir == Direction::kSend ? POLLOUT : POLLIN;
  for (;;) {
    if (abort_flag != nullptr) {
      const uint32_t poll_wait = poll_ms == 0 && timeout_ms != 0 ? 1 : poll_ms;
      if (wait > poll_wait) wait = poll_wait;
    }
    int ready;
    for (;;) {
      ready = wait_ready(sk, static_cast<short>(want | POLLPRI), wait);
      if (ready < 0) return -2;
      if (ready > 0) break;
      if (aborted(abort_flag)) return done > 0 ? done : -6;
      if (qvcsvc_get_time_ms() - start >= timeout_ms) return done;
    }
    if (ready & POLLPRI) return -3;
    // MSG_DONTWAIT: each call moves only what is ready, so a blocking socket
    // (or MSG_WAITALL) cannot hold the call inside send or recv past the
    // deadline and the abort flag.
    ssize_t r;
    if (dir == Direction::kSend) {
      // A peer that has gone away must fail the send, not raise SIGPIPE and
      // end the application's process.
      r = stb::retry_eintr([&] {
        return ::send(sk, buf + done, len - done, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
      });
    } else {
      r = stb::retry_eintr(
          [&] { return ::recv(sk, buf + done, len - done, flags | MSG_DONTWAIT); });
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -4;
    if (r == 0) {
      if (dir == Direction::kRecv && done > 0) return done;
      return -5;
    }
    // Readiness that was gone by the time of the call moved nothing: wait
    // again for what is left of the time-out.
    if (r > 0) done += static_cast<int>(r);
    if (done >= len) return done;
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    if (elapsed >= timeout_ms) return done;
    wait = timeout_ms - elapsed;
  }
}

}  // namespace

extern "C" {

STB_EXPORT int32_t qvcsvc_net_get_status(void) { return 1; }

STB_EXPORT int32_t qvcsvc_net_get_saddr(const char* host, uint32_t* addr) {
  if (host == nullptr || addr == nullptr) return -1;
  in_addr a{};
  if (::inet_pton(AF_INET, host, &a) == 1) {
    *addr = a.s_addr;
    return 1;
  }
  const hostent* he = ::gethostbyname(host);
  if (he == nullptr) return -4;
  if (he->h_addrtype == AF_INET6) return -2;
  if (he->h_addrtype != AF_INET) return -3;
  if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) return -4;
  std::memcpy(addr, he->h_addr_list[0], sizeof *addr);
  return 2;
}

STB_EXPORT int32_t qvcsvc_net_sk_set_timeout(int sk, int send_ms, int recv_ms) {
  if (sk <= 0) return -1;
  auto set = [sk](int opt, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(sk, SOL_SOCKET, opt, &tv, sizeof tv);
  };
  if (send_ms > 0) set(SO_SNDTIMEO, send_ms);
  if (recv_ms > 0) set(SO_RCVTIMEO, recv_ms);
  return 0;
}

STB_EXPORT int32_t qvcsvc_net_tcp_connect_step1(int sk, const struct sockaddr* addr, int addr_len) {
  if (sk < 0 || addr == nullptr || addr_len < 0) return -1;
  set_nonblocking(sk, 1);
  if (::connect(sk, addr, static_cast<socklen_t>(addr_len)) == 0 || errno == EISCONN) {
    set_nonblocking(sk, 0);
    return 0;
  }
  if (errno == EINPROGRESS || errno == EALREADY) return 1;
  return -2;
}

STB_EXPORT int32_t qvcsvc_net_tcp_connect_step2(int sk, uint32_t timeout_ms, const int* abort_flag,
                                                uint32_t poll_ms) {
  if (sk < 0 || aborted(abort_flag)) return -1;
  const uint32_t wait = first_wait(timeout_ms, abort_flag, poll_ms);
  const uint32_t start = qvcsvc_get_time_ms();
  int32_t result;
  for (;;) {
    const int ready = wait_ready(sk, POLLOUT, wait);
    if (ready < 0) {
      result = -4;
      break;
    }
    if (ready > 0) {
      // An error shows as writable (with POLLERR); SO_ERROR tells which.
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(sk, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
        result = -3;
      } else {
        set_nonblocking(sk, 0);
        result = 0;
      }
      break;
    }
    if (aborted(abort_flag)) {
      result = -2;
      break;
    }
    if (qvcsvc_get_time_ms() - start >= timeout_ms) {
      result = 1;
      break;
    }
  }
  return aborted(abort_flag) ? -2 : result;
}

STB_EXPORT int32_t qvcsvc_net_tcp_connect_steps(const char* host, int port, uint32_t timeout_ms,
                                                const int* abort_flag, uint32_t poll_ms) {
  if (host == nullptr || aborted(abort_flag)) return -1;
  const uint32_t start = qvcsvc_get_time_ms();
  uint32_t ip = 0;
  if (qvcsvc_net_get_saddr(host, &ip) <= 0) return -3;
  stb::unique_fd sk(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sk.ok()) return -4;

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  sa.sin_addr.s_addr = ip;
  const int started =
      qvcsvc_net_tcp_connect_step1(sk.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (started < 0) return aborted(abort_flag) ? -2 : -5;
  if (started > 0) {
    // Waits of 100 ms until the deadline; when it runs out the socket is
    // handed back still connecting, and its first send waits for it.
    while (qvcsvc_get_time_ms() - start < timeout_ms) {
      const int r = qvcsvc_net_tcp_connect_step2(sk.get(), 100, abort_flag, poll_ms);
      if (r == 0) break;
      if (r < 0) return aborted(abort_flag) ? -2 : -6;
    }
  }
  if (aborted(abort_flag)) return -2;
  return sk.release();
}

STB_EXPORT int32_t qvcsvc_net_tcp_send_to(int sk, const void* data, int len, int flags,
                                          uint32_t timeout_ms, const int* abort_flag,
                                          uint32_t poll_ms) {
  return transfer(Direction::kSend, sk, static_cast<unsigned char*>(const_cast<void*>(data)), len,
                  flags, timeout_ms, abort_flag, poll_ms);
}

STB_EXPORT int32_t qvcsvc_net_tcp_recv_to(int sk, void* buf, int len, int flags,
                                          uint32_t timeout_ms, const int* abort_flag,
                                          uint32_t poll_ms) {
  return transfer(Direction::kRecv, sk, static_cast<unsigned char*>(buf), len, flags, timeout_ms,
                  abort_flag, poll_ms);
}

}  // extern "C"
