// Socket transport against real loopback peers (addresses 127.0.10.x).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include <hostdir/qvcsvc_net.h>
#include "stb/io.h"

namespace {

using hostdir::testing::LoopbackServer;
using hostdir::testing::open_fd_count;
using hostdir::testing::SilentHost;
using hostdir::testing::threads_named;

// Scheduling noise allowed on top of a wait (tests also run under emulation
// and sanitizers).
constexpr uint32_t kSlackMs = 200;

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool connected(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// Sets the flag from another thread after `ms`.
std::thread set_later(int* flag, int ms) {
  return std::thread([flag, ms] {
    qvcsvc_task_sleep_ms(ms);
    __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
  });
}

// Connects to a server and returns the client socket; the server keeps the
// accepted side open for `hold_ms` after `serve` ran.
struct Pair {
  Pair(const char* addr, std::function<void(LoopbackServer&, int)> serve, int hold_ms = 3000)
      : server(addr, [serve, hold_ms](LoopbackServer& s, int fd, int) {
          serve(s, fd);
          s.pause(hold_ms);
        }) {
    sk.reset(qvcsvc_net_tcp_connect_steps(addr, 80, 2000, nullptr, 0));
  }
  LoopbackServer server;
  stb::unique_fd sk;
};

TEST(transport, ArgumentsRefused) {
  char buf[4] = {};
  uint32_t addr = 0;
  int set = 1;
  sockaddr_in sa{};
  EXPECT_EQ(1, qvcsvc_net_get_status());
  EXPECT_EQ(-1, qvcsvc_net_get_saddr(nullptr, &addr));
  EXPECT_EQ(-1, qvcsvc_net_get_saddr("127.0.10.1", nullptr));
  EXPECT_EQ(-1, qvcsvc_net_sk_set_timeout(0, 100, 100));
  EXPECT_EQ(-1, qvcsvc_net_sk_set_timeout(-3, 100, 100));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_step1(-1, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_step1(5, nullptr, sizeof sa));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_step1(5, reinterpret_cast<sockaddr*>(&sa), -1));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_step2(-1, 100, nullptr, 0));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_step2(5, 100, &set, 10));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_steps(nullptr, 80, 100, nullptr, 0));
  EXPECT_EQ(-1, qvcsvc_net_tcp_connect_steps("127.0.10.1", 80, 100, &set, 10));
  for (auto* fn : {qvcsvc_net_tcp_send_to, +[](int s, const void* d, int l, int f, uint32_t t,
                                              const int* a, uint32_t p) {
                     return qvcsvc_net_tcp_recv_to(s, const_cast<void*>(d), l, f, t, a, p);
                   }}) {
    EXPECT_EQ(-1, fn(5, nullptr, 4, 0, 100, nullptr, 0));
    EXPECT_EQ(-1, fn(-1, buf, 4, 0, 100, nullptr, 0));
    EXPECT_EQ(-1, fn(5, buf, 0, 0, 100, nullptr, 0));
  }
}

TEST(transport, DottedAddressIsTakenAsIs) {
  uint32_t addr = 0;
  EXPECT_EQ(1, qvcsvc_net_get_saddr("127.0.10.9", &addr));
  const unsigned char expected[4] = {127, 0, 10, 9};
  EXPECT_EQ(0, std::memcmp(&addr, expected, 4));
}

TEST(transport, SetTimeoutChangesOnlyPositiveValues) {
  stb::unique_fd sk(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(0, qvcsvc_net_sk_set_timeout(sk.get(), 0, -5));
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(sk.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_EQ(0, tv.tv_usec);
  ASSERT_EQ(0, qvcsvc_net_sk_set_timeout(sk.get(), 2500, 0));
  ::getsockopt(sk.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(2, tv.tv_sec);
  EXPECT_EQ(500000, tv.tv_usec);
  ::getsockopt(sk.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(0, tv.tv_sec);
}

TEST(transport, ConnectToListenerIsBlockingAndConnected) {
  LoopbackServer server("127.0.10.1", [](LoopbackServer& s, int, int) { s.pause(2000); });
  stb::unique_fd sk(qvcsvc_net_tcp_connect_steps("127.0.10.1", 80 + 65536, 2000, nullptr, 0));
  ASSERT_GE(sk.get(), 0);
  EXPECT_TRUE(connected(sk.get()));
  EXPECT_FALSE(nonblocking(sk.get()));
}

TEST(transport, ConnectToClosedPortFailsAndLeavesNoSocket) {
  const int before = open_fd_count();
  const int r = qvcsvc_net_tcp_connect_steps("127.0.10.2", 80, 2000, nullptr, 0);
  EXPECT_TRUE(r == -5 || r == -6) << r;
  EXPECT_EQ(before, open_fd_count());
}

TEST(transport, ConnectThatTimesOutReturnsPendingSocket) {
  SilentHost silent("127.0.10.3");
  ASSERT_TRUE(silent.ok());
  const uint32_t start = qvcsvc_get_time_ms();
  stb::unique_fd sk(qvcsvc_net_tcp_connect_steps("127.0.10.3", 80, 1500, nullptr, 0));
  const uint32_t elapsed = qvcsvc_get_time_ms() - start;
  ASSERT_GE(sk.get(), 0);
  EXPECT_GE(elapsed, 1500u);
  EXPECT_LE(elapsed, 1500u + 100u + kSlackMs);
  EXPECT_FALSE(connected(sk.get()));
  EXPECT_TRUE(nonblocking(sk.get()));

  // The wait alone reports the pending connection as 1.
  EXPECT_EQ(1, qvcsvc_net_tcp_connect_step2(sk.get(), 200, nullptr, 0));
}

TEST(transport, AbortFlagEndsConnectWaitWithinOnePollInterval) {
  SilentHost silent("127.0.10.4");
  ASSERT_TRUE(silent.ok());
  {
    int flag = 0;
    // The clock starts before the setter does, so the flag comes 300 ms or
    // more after it.
    const uint32_t start = qvcsvc_get_time_ms();
    std::thread setter = set_later(&flag, 300);
    EXPECT_EQ(-2, qvcsvc_net_tcp_connect_steps("127.0.10.4", 80, 20000, &flag, 50));
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    setter.join();
    EXPECT_GE(elapsed, 300u);
    EXPECT_LE(elapsed, 300u + 50u + kSlackMs);
  }
  {
    stb::unique_fd sk(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.10.4", &sa.sin_addr);
    ASSERT_EQ(1, qvcsvc_net_tcp_connect_step1(sk.get(), reinterpret_cast<sockaddr*>(&sa),
                                              sizeof sa));
    int flag = 0;
    std::thread setter = set_later(&flag, 300);
    const uint32_t start = qvcsvc_get_time_ms();
    // A poll interval of 0 with an abort flag is taken as 1 ms.
    EXPECT_EQ(-2, qvcsvc_net_tcp_connect_step2(sk.get(), 20000, &flag, 0));
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    setter.join();
    EXPECT_LE(elapsed, 300u + 1u + kSlackMs);
  }
}

TEST(transport, AbortFlagEndsReceiveWithinOnePollInterval) {
  Pair pair("127.0.10.5", [](LoopbackServer& s, int fd) {
    s.pause(100);
    LoopbackServer::send_text(fd, "abc");
  });
  ASSERT_GE(pair.sk.get(), 0);
  char buf[10];
  int flag = 0;
  std::thread setter = set_later(&flag, 400);
  const uint32_t start = qvcsvc_get_time_ms();
  // The bytes that arrived before the flag was set are the result.
  EXPECT_EQ(3, qvcsvc_net_tcp_recv_to(pair.sk.get(), buf, sizeof buf, 0, 20000, &flag, 50));
  EXPECT_LE(qvcsvc_get_time_ms() - start, 400u + 50u + kSlackMs);
  setter.join();
  EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
  // Nothing moved: -6.
  EXPECT_EQ(-6, qvcsvc_net_tcp_recv_to(pair.sk.get(), buf, sizeof buf, 0, 20000, &flag, 50));
}

TEST(transport, ReceiveWherePeerSendsLessAndCloses) {
  Pair ten("127.0.10.6", [](LoopbackServer&, int fd) {
    LoopbackServer::send_text(fd, "0123456789");
    ::shutdown(fd, SHUT_WR);
  });
  ASSERT_GE(ten.sk.get(), 0);
  char buf[20] = {};
  EXPECT_EQ(10, qvcsvc_net_tcp_recv_to(ten.sk.get(), buf, 20, 0, 3000, nullptr, 0));
  EXPECT_EQ(std::string("0123456789"), std::string(buf, 10));

  Pair none("127.0.10.7", [](LoopbackServer&, int fd) { ::shutdown(fd, SHUT_WR); });
  ASSERT_GE(none.sk.get(), 0);
  EXPECT_EQ(-5, qvcsvc_net_tcp_recv_to(none.sk.get(), buf, 20, 0, 3000, nullptr, 0));
}

TEST(transport, ReceiveTimeOuts) {
  Pair pair("127.0.10.8", [](LoopbackServer&, int) {});
  ASSERT_GE(pair.sk.get(), 0);
  char buf[4];
  // Time-out 0 without an abort flag: one zero wait.
  uint32_t start = qvcsvc_get_time_ms();
  EXPECT_EQ(0, qvcsvc_net_tcp_recv_to(pair.sk.get(), buf, 4, 0, 0, nullptr, 0));
  EXPECT_LE(qvcsvc_get_time_ms() - start, kSlackMs);
  start = qvcsvc_get_time_ms();
  EXPECT_EQ(0, qvcsvc_net_tcp_recv_to(pair.sk.get(), buf, 4, 0, 300, nullptr, 0));
  const uint32_t elapsed = qvcsvc_get_time_ms() - start;
  EXPECT_GE(elapsed, 300u);
  EXPECT_LE(elapsed, 300u + kSlackMs);
}

void on_signal(int) {}

TEST(transport, WaitsRestartAfterSignalsWithinTheirTime) {
  Pair pair("127.0.10.13", [](LoopbackServer&, int) {});
  ASSERT_GE(pair.sk.get(), 0);
  // A handler without SA_RESTART: every signal ends the wait with EINTR.
  struct sigaction sa {}, old {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread storm([&] {
    // Faster than the wait, bounded in count.
    for (int i = 0; i < 100 && !done.load(); ++i) {
      ::pthread_kill(waiter, SIGUSR1);
      qvcsvc_task_sleep_ms(20);
    }
  });
  char buf[4];
  const uint32_t start = qvcsvc_get_time_ms();
  const int32_t r = qvcsvc_net_tcp_recv_to(pair.sk.get(), buf, 4, 0, 300, nullptr, 0);
  const uint32_t elapsed = qvcsvc_get_time_ms() - start;
  done = true;
  storm.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(0, r);
  EXPECT_GE(elapsed, 300u);
  EXPECT_LE(elapsed, 300u + kSlackMs);
}

TEST(transport, SendThatNeedsSeveralCallsCompletes) {
  constexpr int kSize = 1 << 20;
  std::string data(kSize, '\0');
  for (int i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  {
    Pair pair("127.0.10.10", [&received](LoopbackServer& s, int fd) {
      s.pause(50);  // a late reader: the buffers fill up first
      char buf[65536];
      while (received.size() < static_cast<size_t>(kSize)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
    }, 0);
    ASSERT_GE(pair.sk.get(), 0);
    int small = 16384;
    ::setsockopt(pair.sk.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // MSG_DONTWAIT: each send moves only what the buffer takes, so the whole
    // length needs many waits and sends.
    EXPECT_EQ(kSize, qvcsvc_net_tcp_send_to(pair.sk.get(), data.data(), kSize, MSG_DONTWAIT,
                                            20000, nullptr, 0));
  }
  EXPECT_EQ(data.size(), received.size());
  EXPECT_TRUE(data == received);
}

TEST(transport, TransfersThatCannotCompleteEndAtDeadlineOrAbort) {
  // The socket is blocking, as a completed connect leaves it, and the peer
  // neither reads nor sends more than 10 bytes: only the call's own bounds
  // can end a send of 8 MB or a receive of 100 bytes with MSG_WAITALL.
  constexpr int kBig = 8 << 20;
  const std::vector<char> data(kBig, 'x');
  const struct {
    bool send;
    bool abort;  // set at 300 ms, else a time-out of 1000 ms
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.send ? "send" : "receive") + (c.abort ? ", abort" : ", time-out"));
    Pair pair("127.0.10.14", [](LoopbackServer&, int fd) {
      LoopbackServer::send_text(fd, "0123456789");
    }, 30000);
    ASSERT_GE(pair.sk.get(), 0);
    ASSERT_FALSE(nonblocking(pair.sk.get()));
    int small = 65536;
    ::setsockopt(pair.sk.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char buf[100];
    int flag = 0;
    std::thread setter;
    const uint32_t timeout = c.abort ? 20000 : 1000;
    const uint32_t start = qvcsvc_get_time_ms();  // before the setter starts: see above
    if (c.abort) setter = set_later(&flag, 300);
    const int32_t r =
        c.send ? qvcsvc_net_tcp_send_to(pair.sk.get(), data.data(), kBig, 0, timeout,
                                        c.abort ? &flag : nullptr, 50)
               : qvcsvc_net_tcp_recv_to(pair.sk.get(), buf, sizeof buf, MSG_WAITALL, timeout,
                                        c.abort ? &flag : nullptr, 50);
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    if (setter.joinable()) setter.join();
    // What moved before the end is the result.
    if (c.send) {
      EXPECT_GT(r, 0);
      EXPECT_LT(r, kBig);
    } else {
      EXPECT_EQ(10, r);
    }
    const uint32_t bound = c.abort ? 300u + 50u : 1000u;
    EXPECT_GE(elapsed, c.abort ? 300u : 1000u);
    EXPECT_LE(elapsed, bound + kSlackMs);
  }
}

TEST(transport, SendToVanishedPeerFailsWithoutSignal) {
  // The server resets only once the client says it is connected: a reset
  // that came earlier would fail the connect instead of the send.
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  stb::unique_fd told(p[0]), tell(p[1]);
  Pair pair("127.0.10.11", [&told](LoopbackServer&, int fd) {
    pollfd w{told.get(), POLLIN, 0};
    stb::retry_eintr([&] { return ::poll(&w, 1, 10000); });
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }, 0);
  ASSERT_GE(pair.sk.get(), 0);
  ASSERT_EQ(1, stb::write_fully(tell.get(), "c", 1));
  // The reset has arrived when the socket turns readable.
  pollfd r{pair.sk.get(), POLLIN, 0};
  ASSERT_EQ(1, stb::retry_eintr([&] { return ::poll(&r, 1, 10000); }));
  EXPECT_EQ(-4, qvcsvc_net_tcp_send_to(pair.sk.get(), "data", 4, 0, 1000, nullptr, 0));
}

// A name server on loopback that the test controls: mute (it takes every
// query and never answers, as a resolver that is down) or answering each A
// query with one address.
class NameServer {
 public:
  explicit NameServer(const char* addr) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ok_ = fd_.ok() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) ok_ = false;
    stop_read_.reset(p[0]);
    stop_write_.reset(p[1]);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~NameServer() {
    (void)stb::write_fully(stop_write_.get(), "s", 1);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_.load(); }
  void answer_with(const char* ipv4) {
    in_addr a{};
    ::inet_pton(AF_INET, ipv4, &a);
    answer_.store(a.s_addr);
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (stb::retry_eintr([&] { return ::poll(p, 2, 60000); }) <= 0 || p[1].revents) return;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
      if (n < 12) continue;
      ++queries_;
      const uint32_t addr = answer_.load();
      if (addr != 0) reply(q, static_cast<size_t>(n), addr, from);
    }
  }
  // The query's header and question, flagged as an answer, with one A record.
  void reply(const unsigned char* q, size_t n, uint32_t addr, const sockaddr_in& to) {
    size_t at = 12;
    while (at < n && q[at] != 0) at += q[at] + 1u;
    at += 5;  // the root label, type and class
    if (at > n || q[at - 4] != 0 || q[at - 3] != 1) return;  // A queries only
    std::string r(reinterpret_cast<const char*>(q), at);
    r[2] = static_cast<char>(0x81);  // response, recursion desired
    r[3] = static_cast<char>(0x80);  // recursion available, no error
    r[6] = 0, r[7] = 1;              // one answer
    for (int i = 8; i < 12; ++i) r[i] = 0;
    const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    r.append(reinterpret_cast<const char*>(rr), sizeof rr);
    r.append(reinterpret_cast<const char*>(&addr), 4);
    ::sendto(fd_.get(), r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  stb::unique_fd fd_, stop_read_, stop_write_;
  bool ok_ = false;
  std::atomic<int> queries_{0};
  std::atomic<uint32_t> answer_{0};
  std::thread thread_;
};

bool write_text(const char* path, const char* text) {
  stb::unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.ok() && stb::write_fully(fd.get(), text, std::strlen(text)) >= 0;
}

// A private mount and network namespace for this process, with loopback up
// and an /etc of its own whose resolver asks only `nameserver`: no query
// can reach a resolver of the machine, let alone leave it.
bool private_resolver(const char* nameserver) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Without root: a user namespace of our own, mapped to root inside.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    char map[64];
    write_text("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    if (!write_text("/proc/self/uid_map", map)) return false;
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    if (!write_text("/proc/self/gid_map", map)) return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("none", "/etc", "tmpfs", 0, nullptr) != 0) return false;
  char conf[128];
  std::snprintf(conf, sizeof conf, "nameserver %s\noptions timeout:2 attempts:5\n", nameserver);
  if (!write_text("/etc/resolv.conf", conf) ||
      !write_text("/etc/nsswitch.conf", "hosts: files dns\n") ||
      !write_text("/etc/hosts", "127.0.0.1 localhost\n"))
    return false;
  stb::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

constexpr int kNoNamespace = 77;

TEST(transport, NameResolutionCountsAgainstTheTimeOut) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(120);  // a resolution that never ends fails the test, not the run
    if (!private_resolver("127.0.13.53")) std::_Exit(kNoNamespace);
    [] {
      constexpr const char* kName = "dead.resolver.test";
      NameServer dns("127.0.13.53");
      ASSERT_TRUE(dns.ok());
      // Mute: the time-out holds, the codes are those of a failed lookup.
      uint32_t start = qvcsvc_get_time_ms();
      EXPECT_EQ(-3, qvcsvc_net_tcp_connect_steps(kName, 80, 1000, nullptr, 0));
      uint32_t elapsed = qvcsvc_get_time_ms() - start;
      EXPECT_GE(elapsed, 1000u);
      EXPECT_LE(elapsed, 1000u + kSlackMs);
      int flag = 0;
      std::thread setter = set_later(&flag, 300);
      start = qvcsvc_get_time_ms();
      EXPECT_EQ(-2, qvcsvc_net_tcp_connect_steps(kName, 80, 20000, &flag, 50));
      elapsed = qvcsvc_get_time_ms() - start;
      setter.join();
      EXPECT_LE(elapsed, 300u + 50u + kSlackMs);

      // The abandoned lookups get their answers late (at their resolver's
      // next try) and end on their own, touching nothing of their callers.
      EXPECT_EQ(2, threads_named("qvcsvc_lookup"));
      dns.answer_with("127.0.13.2");
      for (int i = 0; i < 400 && threads_named("qvcsvc_lookup") > 0; ++i) qvcsvc_task_sleep_ms(50);
      EXPECT_EQ(0, threads_named("qvcsvc_lookup")) << "a lookup thread outlived its answer";
      EXPECT_GE(dns.queries(), 2);

      // Answering: a name resolves within the time-out and is connected.
      LoopbackServer server("127.0.13.2", [](LoopbackServer& s, int, int) { s.pause(3000); });
      stb::unique_fd sk(qvcsvc_net_tcp_connect_steps(kName, 80, 5000, nullptr, 0));
      EXPECT_GE(sk.get(), 0);
      EXPECT_TRUE(sk.ok() && connected(sk.get()));
      uint32_t addr = 0;
      EXPECT_EQ(2, qvcsvc_net_get_saddr(kName, &addr));
      const unsigned char expected[4] = {127, 0, 13, 2};
      EXPECT_EQ(0, std::memcmp(&addr, expected, 4));
    }();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "no private mount and network namespace for a resolver of the test's own";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(transport, SocketAboveSelectLimitWorks) {
  rlimit lim{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
  constexpr int kHigh = FD_SETSIZE + 500;
  if (lim.rlim_max <= static_cast<rlim_t>(kHigh)) GTEST_SKIP() << "descriptor limit too low";
  if (lim.rlim_cur <= static_cast<rlim_t>(kHigh)) {
    lim.rlim_cur = kHigh + 1;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lim));
  }
  Pair pair("127.0.10.12", [](LoopbackServer& s, int fd) {
    char buf[4];
    if (::recv(fd, buf, 4, MSG_WAITALL) == 4) LoopbackServer::send_text(fd, std::string(buf, 4));
    s.pause(3000);
  });
  ASSERT_GE(pair.sk.get(), 0);
  stb::unique_fd high(::dup2(pair.sk.get(), kHigh));
  ASSERT_EQ(kHigh, high.get());
  EXPECT_EQ(4, qvcsvc_net_tcp_send_to(kHigh, "ping", 4, 0, 1000, nullptr, 0));
  char buf[8] = {};
  EXPECT_EQ(4, qvcsvc_net_tcp_recv_to(kHigh, buf, 4, 0, 1000, nullptr, 0));
  EXPECT_STREQ("ping", buf);
  const uint32_t start = qvcsvc_get_time_ms();
  EXPECT_EQ(0, qvcsvc_net_tcp_recv_to(kHigh, buf, 4, 0, 200, nullptr, 0));
  EXPECT_GE(qvcsvc_get_time_ms() - start, 200u);
}

}  // namespace
