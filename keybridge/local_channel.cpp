// Local command channel: length-prefixed frames over AF_UNIX stream sockets.
#include <keybridge/keybridge.h>
#include <stb/debug_log.h>
#include <stb/io.h>
#include <stb/unique_fd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr char kModule[] = "csvc";
// The path field keeps room for its terminating zero.
constexpr std::size_t kPathMax = sizeof(sockaddr_un::sun_path) - 1;
static_assert(kPathMax == 107);

// The address of `path`, cut to kPathMax characters; returns the length that
// bind and connect take: the family field and the path without its zero.
socklen_t make_address(const char* path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::size_t n = ::strnlen(path, kPathMax);
  std::memcpy(addr->sun_path, path, n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
}

// Exact read and write: an end of stream before the last byte is a failure,
// never a reason to try again. Sockets are written with MSG_NOSIGNAL (a peer
// that went away fails the call with EPIPE instead of ending the process with
// SIGPIPE); pipes and files are written too.
int read_exact(int fd, void* buf, uint32_t count) {
  const ssize_t got = stb::read_fully(fd, buf, count);
  return got >= 0 && static_cast<std::size_t>(got) == count ? 0 : -1;
}

int write_exact(int fd, const void* buf, uint32_t count) {
  const ssize_t put = stb::send_fully(fd, buf, count);
  return put >= 0 && static_cast<std::size_t>(put) == count ? 0 : -1;
}

}  // namespace

extern "C" {

STB_EXPORT int32_t qvcom_local_srv(const char* path, int32_t* fd_out) {
  if (path == nullptr || fd_out == nullptr) return -1;
  stb::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    stb::debug_log(kModule, __func__, 74, "cannot create local socket \"%s\"", std::strerror(errno));
    return -1;
  }
  sockaddr_un addr;
  const socklen_t addr_len = make_address(path, &addr);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    stb::debug_log(kModule, __func__, 84, "bind to \"%s\" failed \"%s\"", path, std::strerror(errno));
    return -1;
  }
  if (::listen(sock.get(), 5) != 0) {
    stb::debug_log(kModule, __func__, 92, "listen failed \"%s\" (%s)", path, std::strerror(errno));
    return -1;
  }
  *fd_out = sock.release();
  return 0;
}

STB_EXPORT int32_t qvcom_local_connect(const char* path, int32_t* fd_out) {
  if (path == nullptr || fd_out == nullptr) return -1;
  stb::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    stb::debug_log(kModule, __func__, 113, "cannot create local socket \"%s\"", std::strerror(errno));
    return -1;
  }
  sockaddr_un addr;
  const socklen_t addr_len = make_address(path, &addr);
  // An AF_UNIX connect interrupted while the backlog is full is left
  // unconnected, so it can simply be issued again.
  if (stb::retry_eintr([&] {
        return ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len);
      }) != 0) {
    stb::debug_log(kModule, __func__, 123, "connect to \"%s\" failed \"%s\"", path, std::strerror(errno));
    return -1;
  }
  *fd_out = sock.release();
  return 0;
}

STB_EXPORT int32_t qvcom_local_send_cmd(int32_t fd, const void* payload, uint32_t len) {
  if (fd < 0 || payload == nullptr || len == 0) return -1;
  if (write_exact(fd, &len, sizeof len) != 0) {
    stb::debug_log(kModule, __func__, 143, "write local socket failed");
    return -1;
  }
  if (write_exact(fd, payload, len) != 0) {
    stb::debug_log(kModule, __func__, 150, "write local socket failed");
    return -1;
  }
  return 0;
}

STB_EXPORT int32_t qvcom_local_get_cmd(int32_t fd, void* buf, uint32_t* len) {
  if (fd < 0 || buf == nullptr || len == nullptr) return -1;
  uint32_t n = 0;
  if (read_exact(fd, &n, sizeof n) != 0) {
    stb::debug_log(kModule, __func__, 169, "read local socket failed");
    return -1;
  }
  if (*len < n) {
    stb::debug_log(kModule, __func__, 175, "respond buffer is too small, *len=%d, bytes=%d",
                   static_cast<int>(*len), static_cast<int>(n));
    return -1;
  }
  if (n == 0) {
    *len = 0;
    return 0;
  }
  if (read_exact(fd, buf, n) != 0) {
    stb::debug_log(kModule, __func__, 182, "read local socket failed");
    return -1;
  }
  *len = n;
  return 0;
}

STB_EXPORT int32_t qvcom_local_try_write(int32_t fd, const void* buf, uint32_t count) {
  return write_exact(fd, buf, count);
}

STB_EXPORT int32_t qvcom_local_try_read(int32_t fd, void* buf, uint32_t count) {
  return read_exact(fd, buf, count);
}

}  // extern "C"
