// Every signal of the application blocked for a scope, so that a thread
// created within it (a lookup helper, say) starts with all of them blocked
// and none is delivered to it; the calling thread gets its whole mask back
// at the end.
#pragma once

#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace stb {

// The kernel's own signal set: 64 signals, whatever the C library's
// sigset_t holds. 32-bit bionic's sigset_t holds only signals 1-32 and its
// 64-bit calls come with API 28, so there the mask is set with the system
// call itself, or the real-time signals 33-64 would stay open in the new
// thread and be dropped from the caller's mask when it is restored.
namespace kernel_signals {

using Set = uint64_t;
constexpr unsigned kCount = 64;
constexpr Set bit(int signal) { return Set{1} << (signal - 1); }

// What the C library's own masking blocks: signals 1-31 and its real-time
// range; the few below SIGRTMIN that it keeps for itself (thread
// cancellation, its timers, the debugger's dumps) stay as they were.
inline Set application_signals() {
  Set set = 0;
  for (int s = 1; s < 32; ++s) set |= bit(s);
  for (int s = SIGRTMIN; s <= static_cast<int>(kCount); ++s) set |= bit(s);
  return set;
}

// rt_sigprocmask: `how` SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK; `set` may be
// null to read the mask into `old`. 0, or -1 with errno.
inline int mask(int how, const Set* set, Set* old) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(Set)));
}

}  // namespace kernel_signals

// The scope through the system call, with the kernel's 64-signal set.
class KernelSignalsBlocked {
 public:
  KernelSignalsBlocked() {
    const kernel_signals::Set all = kernel_signals::application_signals();
    kernel_signals::mask(SIG_BLOCK, &all, &old_);
  }
  ~KernelSignalsBlocked() { kernel_signals::mask(SIG_SETMASK, &old_, nullptr); }
  KernelSignalsBlocked(const KernelSignalsBlocked&) = delete;
  KernelSignalsBlocked& operator=(const KernelSignalsBlocked&) = delete;

 private:
  kernel_signals::Set old_ = 0;
};

// The scope through the C library, where its sigset_t holds every signal.
class LibcSignalsBlocked {
 public:
  LibcSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~LibcSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  LibcSignalsBlocked(const LibcSignalsBlocked&) = delete;
  LibcSignalsBlocked& operator=(const LibcSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

#if defined(__ANDROID__) && !defined(__LP64__)
using SignalsBlocked = KernelSignalsBlocked;
#else
using SignalsBlocked = LibcSignalsBlocked;
#endif

}  // namespace stb
