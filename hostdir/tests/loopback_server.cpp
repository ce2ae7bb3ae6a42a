/*
 * Runs real TCP peers for tests. A LoopbackServer opens its listener and a stop pipe, then starts
 * a thread that accepts connections one at a time and runs the handler on each. Its destructor
 * writes one byte to the pipe and joins the thread. Nothing reads that byte, so the pipe stays
 * readable and ends both the accept loop and a handler's pause(). The mutex guards the accept
 * times, which tests read while the thread runs. SilentHost accepts nothing and keeps its own
 * connections open so that the queue stays full.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <hostdir/qvcsvc.h>
#include "stb/io.h"

namespace hostdir::testing {

stb::unique_fd listen_on(const char* addr, int port, int backlog) {
  stb::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.ok());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(1, ::inet_pton(AF_INET, addr, &sa.sin_addr));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    ADD_FAILURE() << "cannot listen on " << addr << ":" << port << ": " << std::strerror(errno);
    return stb::unique_fd();
  }
  return fd;
}

LoopbackServer::LoopbackServer(const char* addr, Handler handler, int max_connections,
                               int lifetime_ms, int port)
    : listener_(listen_on(addr, port, 16)) {
  int p[2];
  EXPECT_EQ(0, ::pipe2(p, O_CLOEXEC));
  stop_read_.reset(p[0]);
  stop_write_.reset(p[1]);
  // The thread starts last because run() uses listener_ and stop_read_ without a lock; both must
  // be set by then.
  thread_ = std::thread(&LoopbackServer::run, this, std::move(handler), max_connections,
                        lifetime_ms);
}

LoopbackServer::~LoopbackServer() {
  char c = 1;
  (void)stb::write_fully(stop_write_.get(), &c, 1);
  // A handler inside read_request() does not watch the stop pipe, so this join can wait for that
  // call's 3 s limit.
  thread_.join();
}

void LoopbackServer::run(Handler handler, int max_connections, int lifetime_ms) {
  if (!listener_.ok()) return;
  const uint32_t start = qvcsvc_get_time_ms();
  for (int index = 0; index < max_connections; ++index) {
    // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32.
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    if (elapsed >= static_cast<uint32_t>(lifetime_ms)) return;
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    const int r = stb::retry_eintr(
        [&] { return ::poll(p, 2, lifetime_ms - static_cast<int>(elapsed)); });
    // A stop request wins over a connection that is waiting at the same moment.
    if (r <= 0 || (p[1].revents & POLLIN)) return;
    stb::unique_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.ok()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a handler with index 0 already sees accepted() return
      // 1.
      accept_times_.push_back(qvcsvc_get_time_ms());
    }
    handler(*this, conn.get(), index);
  }
}

int LoopbackServer::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(accept_times_.size());
}

std::vector<uint32_t> LoopbackServer::accept_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accept_times_;
}

bool LoopbackServer::pause(int ms) {
  pollfd p{stop_read_.get(), POLLIN, 0};
  return stb::retry_eintr([&] { return ::poll(&p, 1, ms); }) == 0;
}

std::string LoopbackServer::read_request(int fd) {
  std::string text;
  const uint32_t start = qvcsvc_get_time_ms();
  // The size is checked between reads of up to 512 bytes, so the text can reach 4095 + 512 = 4607
  // bytes.
  while (text.size() < 4096 && text.find("\r\n\r\n") == std::string::npos) {
    const uint32_t elapsed = qvcsvc_get_time_ms() - start;
    if (elapsed >= 3000) break;
    pollfd p{fd, POLLIN, 0};
    if (stb::retry_eintr([&] { return ::poll(&p, 1, 3000 - static_cast<int>(elapsed)); }) <= 0)
      break;
    char buf[512];
    const ssize_t n = stb::retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void LoopbackServer::send_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = stb::retry_eintr(
        [&] { return ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

SilentHost::SilentHost(const char* addr, int port) : listener_(listen_on(addr, port, 0)) {
  if (!listener_.ok()) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  // Connect until one stays pending: then the queue is full and every
  // further connect waits without an answer.
  for (int i = 0; i < 8; ++i) {
    stb::unique_fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int r = ::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno != EINPROGRESS) break;
    pollfd p{c.get(), POLLOUT, 0};
    // Writable within 200 ms means the connect was answered; a timeout means it is pending.
    const bool answered = stb::retry_eintr([&] { return ::poll(&p, 1, 200); }) > 0;
    // Kept open, the pending one included, because closing a filler could free its place.
    fillers_.push_back(std::move(c));
    if (!answered) {
      ok_ = true;
      return;
    }
  }
  ADD_FAILURE() << "could not fill the accept queue of " << addr;
}

}  // namespace hostdir::testing
