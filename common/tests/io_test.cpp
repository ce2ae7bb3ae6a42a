// The shared system helpers, on real descriptors: exact transfers, the
// socket form's SIGPIPE guard, the wait that keeps its deadline through
// signals, the sleep that keeps its deadline with either form of the
// system call, the signal mask around a thread creation, the reader
// wake-up and the close-once of exported descriptors.
#include <stb/io.h>
#include <stb/signals.h>
#include <stb/testing/emulation.h>
#include <stb/unique_fd.h>
#include <stb/wakeup.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Pipe {
  stb::unique_fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

struct SocketPair {
  stb::unique_fd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

TEST(io, ReadFullyTellsAnEarlyEndFromNoData) {
  Pipe p;
  ASSERT_TRUE(p.read && p.write);
  ASSERT_EQ(3, stb::write_fully(p.write.get(), "abc", 3));
  char buf[8] = {};
  EXPECT_EQ(2, stb::read_fully(p.read.get(), buf, 2));
  EXPECT_STREQ("ab", buf);
  p.write.reset();
  // One byte left, four asked: an end of stream inside the record.
  errno = 0;
  EXPECT_EQ(-1, stb::read_fully(p.read.get(), buf, 4));
  EXPECT_EQ(EIO, errno);
  // Nothing left: a clean end.
  EXPECT_EQ(0, stb::read_fully(p.read.get(), buf, 4));
}

TEST(io, SendFullyWritesSocketsAndPipesAlike) {
  SocketPair s;
  Pipe p;
  ASSERT_TRUE(s.a && p.write);
  EXPECT_EQ(5, stb::send_fully(s.a.get(), "hello", 5));
  EXPECT_EQ(5, stb::send_fully(p.write.get(), "world", 5));
  char buf[6] = {};
  EXPECT_EQ(5, stb::read_fully(s.b.get(), buf, 5));
  EXPECT_STREQ("hello", buf);
  EXPECT_EQ(5, stb::read_fully(p.read.get(), buf, 5));
  EXPECT_STREQ("world", buf);
}

TEST(io, SendFullyToAGonePeerFailsWithoutSigpipe) {
  // SIGPIPE at its default would end this test program: the socket form
  // must fail the call instead.
  struct sigaction dfl {}, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &dfl, &old));
  SocketPair s;
  ASSERT_TRUE(s.a);
  s.b.reset();
  errno = 0;
  EXPECT_EQ(-1, stb::send_fully(s.a.get(), "x", 1));
  EXPECT_EQ(EPIPE, errno);
  ::sigaction(SIGPIPE, &old, nullptr);
}

std::atomic<unsigned> g_delivered{0};
void on_signal(int) { g_delivered.fetch_add(1); }

// Runs `wait` (which should last `wait_ms`) while a stream of signals ends
// its system calls early: each run must last its whole length, and runs go
// on until one took signals (on a busy machine the signaller may not run
// during one of them). False when none did.
template <typename Wait>
bool lasts_through_signals(uint32_t wait_ms, Wait wait) {
  struct sigaction sa {}, old{};
  sa.sa_handler = on_signal;  // no SA_RESTART: the calls fail with EINTR
  if (::sigaction(SIGUSR1, &sa, &old) != 0) return false;
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      ::usleep(1000);
    }
  });
  unsigned during = 0;
  for (int attempt = 0; attempt < 100 && during == 0; ++attempt) {
    const unsigned before = g_delivered.load();
    const uint64_t start = stb::monotonic_ms();
    wait();
    const uint64_t elapsed = stb::monotonic_ms() - start;
    during = g_delivered.load() - before;
    EXPECT_GE(elapsed, wait_ms);
  }
  done.store(true);
  signaller.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  return during > 0;
}

TEST(io, WaitKeepsItsDeadlineThroughSignals) {
  // A wait restarted with its full length after each signal never ends
  // while signals keep coming; one that restarts with the time left ends
  // on time, and never early.
  Pipe p;
  ASSERT_TRUE(p.read);
  constexpr uint32_t kWaitMs = 100;
  EXPECT_TRUE(lasts_through_signals(kWaitMs, [&] { EXPECT_EQ(0, stb::wait_ready(p.read.get(), POLLIN, kWaitMs)); }))
      << "no wait took a signal";
}

// Android 5.0 and 5.1 (API 21, 22) make clock_nanosleep the bare system
// call: -1 with errno set, where later C libraries return the error.
int system_call_nanosleep(clockid_t clock, int flags, const timespec* until, timespec* left) {
  return static_cast<int>(::syscall(SYS_clock_nanosleep, clock, flags, until, left));
}

TEST(io, SleepKeepsItsDeadlineThroughSignalsWithEitherFormOfTheCall) {
  constexpr uint32_t kSleepMs = 50;
  for (const auto& [form, call] : {std::pair{"result", stb::NanosleepFn{::clock_nanosleep}},
                                   std::pair{"errno", stb::NanosleepFn{system_call_nanosleep}}}) {
    SCOPED_TRACE(std::string("error given as ") + form);
    errno = ENOENT;
    EXPECT_TRUE(lasts_through_signals(kSleepMs, [&] { stb::sleep_ms(kSleepMs, call); })) << "no sleep took a signal";
    EXPECT_EQ(ENOENT, errno) << "the sleep changed errno";
  }
}

// The blocked signals of the calling thread, 1-64, as the kernel has them.
stb::kernel_signals::Set kernel_mask() {
  stb::kernel_signals::Set now = 0;
  EXPECT_EQ(0, stb::kernel_signals::mask(SIG_BLOCK, nullptr, &now));
  return now;
}

// What a thread created in the scope of `Blocked` has blocked.
template <typename Blocked>
stb::kernel_signals::Set blocked_in_new_thread() {
  stb::kernel_signals::Set helper = 0;
  const Blocked blocked;
  std::thread t([&] { helper = kernel_mask(); });
  t.join();
  return helper;
}

// Every application signal blocked in a thread created in the scope, the
// caller's own mask whole again after it, real-time signals included: with
// the C library's set, and with the system call that 32-bit Android's
// scope makes (its C library's 32-signal set itself cannot be tried here).
TEST(signals, ThreadCreatedInTheScopeTakesNoSignalAndTheCallerKeepsItsMask) {
  using namespace stb::kernel_signals;
  const Set mine = bit(SIGUSR2) | bit(SIGRTMIN + 3) | bit(SIGRTMIN + 20);
  Set before = 0;
  ASSERT_EQ(0, mask(SIG_BLOCK, &mine, &before));
  const Set caller = kernel_mask();
  ASSERT_EQ(mine, caller & mine);
  Set wanted = application_signals() & ~(bit(SIGKILL) | bit(SIGSTOP));
  // qemu-user keeps the last two real-time signals for itself (the armhf
  // build's tests run under it): they cannot be blocked there.
  if (stb::testing::emulator() != nullptr) wanted &= ~(bit(63) | bit(64));
  for (const auto& [name, helper] : {std::pair{"C library", blocked_in_new_thread<stb::LibcSignalsBlocked>()},
                                     std::pair{"system call", blocked_in_new_thread<stb::KernelSignalsBlocked>()}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wanted, helper & wanted) << std::hex << "open in the new thread: " << (wanted & ~helper);
    EXPECT_EQ(caller, kernel_mask());
  }
  ASSERT_EQ(0, mask(SIG_SETMASK, &before, nullptr));
}

TEST(io, PollForReportsEachReadyDescriptor) {
  Pipe quiet, busy;
  ASSERT_TRUE(quiet.read && busy.read);
  ASSERT_EQ(1, stb::write_fully(busy.write.get(), "k", 1));
  pollfd fds[2] = {{quiet.read.get(), POLLIN, 0}, {busy.read.get(), POLLIN, 0}};
  EXPECT_EQ(1, stb::poll_for(fds, 2, -1));
  EXPECT_EQ(0, fds[0].revents);
  EXPECT_NE(0, fds[1].revents & POLLIN);
  EXPECT_EQ(0, stb::wait_ready(quiet.read.get(), POLLIN, 0));
}

TEST(wakeup, SignalsBeforeTheWaitAreKeptAndCountOnce) {
  stb::Wakeup w;
  ASSERT_EQ(0, w.open());
  EXPECT_NE(0, ::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(w.signalled());
  w.signal();
  w.signal();
  // The reader polls only now: the signals are still there.
  EXPECT_GT(stb::wait_ready(w.fd(), POLLIN, 0), 0);
  w.drain();
  EXPECT_FALSE(w.signalled());
}

TEST(wakeup, WakesAReaderBlockedInPoll) {
  stb::Wakeup w;
  Pipe device;
  ASSERT_EQ(0, w.open());
  int result = -2;
  std::thread reader([&] {
    pollfd fds[2] = {{w.fd(), POLLIN, 0}, {device.read.get(), POLLIN, 0}};
    result = stb::poll_for(fds, 2, -1) > 0 && fds[0].revents != 0 ? 1 : 0;
  });
  w.signal();
  reader.join();
  EXPECT_EQ(1, result);
}

TEST(wakeup, CloseLeavesNoDescriptorAndKeepsErrno) {
  stb::WakeupFd w;
  ASSERT_EQ(0, w.open());
  const int fd = w.fd();
  errno = ENOENT;
  w.close();
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, w.fd());
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
  w.close();  // a second close touches nothing
}

TEST(unique_fd, CloseOnceLeavesMinusOne) {
  int32_t fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, stb::close_once(fd));
  EXPECT_EQ(-1, fd);
  errno = 0;
  EXPECT_EQ(-1, stb::close_once(fd));
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
