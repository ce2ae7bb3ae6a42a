// The `ioctl` of a process that talks to the FD650 stand-in: requests made on
// the stand-in's terminal go to the stand-in (stb/fd650.h); every other
// descriptor gets the system's ioctl. Linked into test programs, or preloaded
// (libstb_fd650_ioctl.so) into a JVM that loads a front-panel library.
#include <stb/fd650.h>
#include <stb/io.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn system_ioctl() {
  static const IoctlFn next = reinterpret_cast<IoctlFn>(::dlsym(RTLD_NEXT, "ioctl"));
  return next;
}

// Unix 98 pseudo-terminal slaves have majors 136 to 143.
bool is_terminal_slave(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// Hands the request to the stand-in behind `fd`. False when no stand-in
// serves that descriptor, so the system's ioctl should run instead.
bool forward(int fd, unsigned long request, unsigned long argument, int& result) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !is_terminal_slave(st)) return false;
  const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const std::string name = stb::fd650::socket_name(st.st_rdev);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // A stand-in that stopped answering must not hang the caller.
  const timeval limit{2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool served = false;
  if (stb::retry_eintr([&] { return ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), len); }) == 0) {
    const stb::fd650::RequestMessage out{request, argument};
    stb::fd650::ReplyMessage in{-1, EIO};
    if (stb::retry_eintr([&] { return ::send(sock, &out, sizeof out, MSG_NOSIGNAL); }) == sizeof out &&
        stb::retry_eintr([&] { return ::recv(sock, &in, sizeof in, 0); }) == sizeof in) {
      result = in.result;
      if (in.result == -1) errno = in.error;
    } else {
      result = -1;
      errno = EIO;
    }
    served = true;
  }
  const int saved = errno;
  ::close(sock);
  errno = saved;
  return served;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // Every ioctl argument is one machine word: a number or a pointer.
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  int result = 0;
  if (forward(fd, request, argument, result)) return result;
  const IoctlFn next = system_ioctl();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, argument);
}
