// IPv4 TCP with bounded waits: resolution, two-stage connect, and send and
// receive that wait for readiness before every transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "net_int.h"
#include <hostdir/qvcsvc_net.h>
#include "stb/export.h"
#include "stb/io.h"
#include "stb/signals.h"
#include "stb/unique_fd.h"

namespace {

using hostdir::net::aborted;
using stb::monotonic_after;
using stb::wait_ready;

void set_nonblocking(int sk, int on) { ::ioctl(sk, FIONBIO, &on); }

// Length of one wait: with an abort flag no wait is longer than the poll
// interval, so the flag is looked at least that often.
uint32_t first_wait(uint32_t timeout_ms, const int* abort_flag, uint32_t poll_ms) {
  if (abort_flag == nullptr) return timeout_ms;
  if (timeout_ms != 0 && poll_ms == 0) poll_ms = 1;
  return poll_ms < timeout_ms ? poll_ms : timeout_ms;
}

bool dotted(const char* host, uint32_t* addr) {
  in_addr a{};
  if (::inet_pton(AF_INET, host, &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

// The resolver's answer for a name, as qvcsvc_net_get_saddr reports it.
// gethostbyname_r, not gethostbyname: the answer must not live in storage
// that another thread's lookup overwrites.
int32_t resolve_name(const char* host, uint32_t* addr) {
  for (size_t size = 2048; size <= 65536; size *= 4) {
    char* buf = static_cast<char*>(std::malloc(size));
    if (buf == nullptr) return -4;
    hostent he{};
    hostent* found = nullptr;
    int herr = 0;
    const int rc = ::gethostbyname_r(host, &he, buf, size, &found, &herr);
    int32_t result = -4;
    if (rc == 0 && found != nullptr) {
      if (found->h_addrtype == AF_INET6) {
        result = -2;
      } else if (found->h_addrtype != AF_INET) {
        result = -3;
      } else if (found->h_addr_list != nullptr && found->h_addr_list[0] != nullptr) {
        std::memcpy(addr, found->h_addr_list[0], sizeof *addr);
        result = 2;
      }
    }
    std::free(buf);
    if (rc != ERANGE) return result;
  }
  return -4;
}

// A lookup handed to a helper thread. The caller may stop waiting for it at
// its deadline; then the helper finishes alone, so the request lives on the
// heap and whichever of the two lets go last frees it.
struct Lookup {
  pthread_mutex_t mu;
  pthread_cond_t cv;  // on CLOCK_MONOTONIC, like every other deadline here
  int refs;
  bool done;
  int32_t result;
  uint32_t addr;
  char* host;  // copy, in the same block
};

Lookup* lookup_new(const char* host) {
  const size_t len = std::strlen(host);
  auto* l = static_cast<Lookup*>(std::malloc(sizeof(Lookup) + len + 1));
  if (l == nullptr) return nullptr;
  pthread_condattr_t attr;
  ::pthread_condattr_init(&attr);
  ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  ::pthread_mutex_init(&l->mu, nullptr);
  ::pthread_cond_init(&l->cv, &attr);
  ::pthread_condattr_destroy(&attr);
  l->refs = 2;
  l->done = false;
  l->result = -4;
  l->addr = 0;
  l->host = reinterpret_cast<char*>(l + 1);
  std::memcpy(l->host, host, len + 1);
  return l;
}

void lookup_drop(Lookup* l) {
  if (__atomic_sub_fetch(&l->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  ::pthread_cond_destroy(&l->cv);
  ::pthread_mutex_destroy(&l->mu);
  std::free(l);
}

void* lookup_run(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  ::pthread_setname_np(::pthread_self(), "qvcsvc_lookup");  // to tell it in a thread list
  uint32_t addr = 0;
  const int32_t result = resolve_name(l->host, &addr);
  ::pthread_mutex_lock(&l->mu);
  l->result = result;
  l->addr = addr;
  l->done = true;
  ::pthread_cond_signal(&l->cv);
  ::pthread_mutex_unlock(&l->mu);
  lookup_drop(l);
  return nullptr;
}

bool start_helper(Lookup* l) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  bool ok;
  {
    // The helper takes none of the application's signals.
    const stb::SignalsBlocked blocked;
    ok = ::pthread_create(&t, &attr, lookup_run, l) == 0;
  }
  ::pthread_attr_destroy(&attr);
  return ok;
}

constexpr int32_t kResolveAborted = INT32_MIN;

// Resolves a name within what is left of the caller's time-out (counted from
// `start`), looking at the abort flag once a poll interval. A lookup still
// running at the deadline is abandoned: 0 (no answer), or kResolveAborted.
int32_t resolve_within(const char* host, uint32_t* addr, uint32_t start, uint32_t timeout_ms,
                       const int* abort_flag, uint32_t poll_ms) {
  if (dotted(host, addr)) return 1;
  Lookup* l = lookup_new(host);
  if (l == nullptr) return -4;
  if (!start_helper(l)) {
    // No thread to spare: resolve here rather than fail. The resolver then
    // takes as long as it takes; neither the time-out nor the abort flag
    // can end it (the header says so).
    lookup_drop(l);
    lookup_drop(l);
    return resolve_name(host, addr);
  }
  int32_t result = 0;
  ::pthread_mutex_lock(&l->mu);
  for (;;) {
    if (l->done) {
      result = l->result;
      *addr = l->addr;
      break;
    }
    if (aborted(abort_flag)) {
      result = kResolveAborted;
      break;
    }
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    if (elapsed >= timeout_ms) break;
    const timespec until = monotonic_after(first_wait(timeout_ms - elapsed, abort_flag, poll_ms));
    ::pthread_cond_timedwait(&l->cv, &l->mu, &until);
  }
  ::pthread_mutex_unlock(&l->mu);
  lookup_drop(l);
  return result;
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
  if (dotted(host, addr)) return 1;
  return resolve_name(host, addr);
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
  const int32_t found = resolve_within(host, &ip, start, timeout_ms, abort_flag, poll_ms);
  if (found == kResolveAborted) return -2;
  if (found <= 0) return -3;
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
