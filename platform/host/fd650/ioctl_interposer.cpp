// The `ioctl`, `poll` and `read` of a process that talks to the FD650
// stand-in (stb/fd650.h). Requests made on the stand-in's terminal go to the
// stand-in; poll and read on it follow the driver mode the stand-in runs in;
// every other descriptor gets the system's calls. Linked into test programs,
// or preloaded (libstb_fd650_ioctl.so) into a JVM that loads a front-panel
// library. It runs inside every call of such a process, so it allocates
// nothing and keeps errno as the caller expects.
#include <stb/fd650.h>
#include <stb/io.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using stb::fd650::MessageKind;
using stb::fd650::Mode;
using IoctlFn = int (*)(int, unsigned long, ...);
using PollFn = int (*)(pollfd*, nfds_t, int);
using ReadFn = ssize_t (*)(int, void*, size_t);

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
IoctlFn system_ioctl() {
  static const IoctlFn next = next_symbol<IoctlFn>("ioctl");
  return next;
}
PollFn system_poll() {
  static const PollFn next = next_symbol<PollFn>("poll");
  return next;
}
ReadFn system_read() {
  static const ReadFn next = next_symbol<ReadFn>("read");
  return next;
}

// Unix 98 pseudo-terminal slaves have majors 136 to 143.
bool is_terminal_slave(int fd, struct stat& st) {
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
         major(st.st_rdev) <= 143;
}

// Sends one message to the stand-in behind the terminal `st`. False when no
// stand-in serves it; `reply` is {-1, EIO} when one took the message but did
// not answer.
bool ask(const struct stat& st, const stb::fd650::RequestMessage& out, stb::fd650::ReplyMessage& reply) {
  const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const stb::fd650::SocketName name = stb::fd650::socket_name(st.st_rdev);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.text, name.size);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size);
  // A stand-in that stopped answering must not hang the caller.
  const timeval limit{2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool served = false;
  if (stb::retry_eintr([&] { return ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), len); }) == 0) {
    reply = stb::fd650::ReplyMessage{-1, EIO};
    stb::fd650::ReplyMessage in{};
    if (stb::send_fully(sock, &out, sizeof out) == sizeof out && stb::read_fully(sock, &in, sizeof in) == sizeof in) {
      reply = in;
    }
    served = true;
  }
  ::close(sock);
  return served;
}

// The mode of the stand-in behind `fd`; kTerminal for every other descriptor.
// `kind` tells the stand-in whether a read begins. errno is left as it was.
Mode mode_of(int fd, MessageKind kind) {
  const int saved = errno;
  Mode mode = Mode::kTerminal;
  struct stat st{};
  stb::fd650::ReplyMessage reply{};
  if (is_terminal_slave(fd, st) && ask(st, {kind, 0, 0, 0}, reply) && reply.result >= 0) {
    mode = static_cast<Mode>(reply.result);
  }
  errno = saved;
  return mode;
}

// Bytes waiting at the terminal: a raw system call, past this very ioctl.
int pending_input(int fd) {
  int n = 0;
  return ::syscall(SYS_ioctl, fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // Every ioctl argument is one machine word: a number or a pointer.
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  struct stat st{};
  stb::fd650::ReplyMessage reply{};
  if (is_terminal_slave(fd, st) && ask(st, {MessageKind::kIoctl, 0, request, argument}, reply)) {
    if (reply.result == -1) errno = reply.error;
    return reply.result;
  }
  const IoctlFn next = system_ioctl();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, argument);
}

// A driver without poll is readable at every poll, as the kernel reports
// any file whose driver has none: the call returns at once.
extern "C" __attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t n, int timeout_ms) {
  const PollFn next = system_poll();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  constexpr std::size_t kMaxPanels = 4;
  std::size_t panels[kMaxPanels];
  int panel_fds[kMaxPanels];
  std::size_t found = 0;
  for (nfds_t i = 0; i < n && found < kMaxPanels; ++i) {
    if (fds[i].fd >= 0 && mode_of(fds[i].fd, MessageKind::kMode) != Mode::kTerminal) {
      panels[found] = i;
      panel_fds[found] = fds[i].fd;
      fds[i].fd = -1;  // left out of the system's poll
      ++found;
    }
  }
  if (found == 0) return next(fds, n, timeout_ms);
  int ready = next(fds, n, 0);
  const int saved = errno;
  if (ready < 0) ready = 0;
  for (std::size_t k = 0; k < found; ++k) {
    pollfd& p = fds[panels[k]];
    p.fd = panel_fds[k];
    p.revents = static_cast<short>(p.events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
    if (p.revents != 0) ++ready;
  }
  errno = saved;
  return ready;
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count) {
  const ReadFn next = system_read();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (mode_of(fd, MessageKind::kRead) == Mode::kFailingRead && pending_input(fd) == 0) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, count);
}
