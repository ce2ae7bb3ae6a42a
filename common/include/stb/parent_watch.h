// The end of the process that started this one, for the stand-ins that must
// remove what they made when their parent goes: a pidfd that becomes
// readable then (it watches the process, where a parent-death signal would
// come when the thread that forked ends), or where there are none, the
// parent's death sends `signal` instead.
#pragma once

#include <stb/unique_fd.h>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace stb {

struct ParentWatch {
  unique_fd fd;       // readable once the parent ends; invalid: the signal is armed instead
  bool gone = false;  // reparented before the watch began: the parent had gone already
};

inline ParentWatch watch_parent(int signal) {
  ParentWatch w;
  const pid_t parent = ::getppid();
#ifdef SYS_pidfd_open
  w.fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));  // close-on-exec always
#endif
  if (!w.fd) ::prctl(PR_SET_PDEATHSIG, signal);
  w.gone = ::getppid() != parent;
  return w;
}

}  // namespace stb
