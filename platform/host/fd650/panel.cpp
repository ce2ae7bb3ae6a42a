// The FD650 stand-in's device side: see stb/fd650.h.
#include <stb/fd650.h>
#include <stb/io.h>
#include <stb/platform.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace stb::fd650 {

namespace {

// Bytes waiting to be read at the terminal side. Made as a raw system call so
// that the interposer in this very process does not take it for a request
// of the library.
int pending_input(int fd) {
  int n = 0;
  if (::syscall(SYS_ioctl, fd, FIONREAD, &n) != 0) return -1;
  return n;
}

// Makes `dir` and its parents, adding to `made` each one that did not exist.
void make_dirs(const std::string& dir, std::vector<std::string>& made) {
  auto make = [&made](const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) made.push_back(path);
  };
  for (std::size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at) make(dir.substr(0, at));
  make(dir);
}

// True when `link` is a symbolic link to `target`.
bool links_to(const std::string& link, const std::string& target) {
  char text[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
  return n >= 0 && static_cast<std::size_t>(n) == target.size() && target.compare(0, target.size(), text, n) == 0;
}

sockaddr_un abstract_address(const SocketName& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.text, name.size);
  // The zeroed first byte of sun_path puts the name in Linux's abstract namespace, so there is no
  // socket file to remove. The length must stop at the name's end: every counted byte, zeros
  // included, is part of such a name.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size);
  return addr;
}

}  // namespace

Panel::Panel(Mode mode) : mode_(mode) {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) return;
  terminal_ = name;
  terminal_fd_.reset(retry_eintr([&] { return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!terminal_fd_) return;
  // Raw: frame and report bytes pass unchanged, no echo, no signals, no flow control.
  termios tio{};
  if (::tcgetattr(terminal_fd_.get(), &tio) != 0) return;
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(terminal_fd_.get(), TCSANOW, &tio) != 0) return;

  struct stat st{};
  if (::fstat(terminal_fd_.get(), &st) != 0) return;
  listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listen_) return;
  socklen_t len = 0;
  const sockaddr_un addr = abstract_address(socket_name(st.st_rdev), len);
  if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(listen_.get(), 8) != 0) {
    return;
  }
  if (wake_.open() != 0) return;

  link_ = BoxPath(kDevicePath).c_str();
  make_dirs(link_.substr(0, link_.rfind('/')), made_dirs_);
  ::unlink(link_.c_str());
  if (::symlink(terminal_.c_str(), link_.c_str()) != 0) {
    link_.clear();
    return;
  }
  server_ = std::thread([this] { serve(); });
  ok_ = true;
}

Panel::~Panel() {
  if (server_.joinable()) {
    wake_.signal();
    server_.join();
  }
  // A later panel in the same box may have taken the path over: its link stays.
  if (!link_.empty() && links_to(link_, terminal_)) ::unlink(link_.c_str());
  // Deepest first; one that holds other files now is not only ours and stays.
  for (auto dir = made_dirs_.rbegin(); dir != made_dirs_.rend(); ++dir) ::rmdir(dir->c_str());
  // The descriptors close as their owners go.
}

bool Panel::read_frame(Frame& frame, int timeout_ms) {
  // One deadline for the whole frame, however its bytes come in.
  return take_frame(frame, monotonic_ms() + static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms), -1);
}

bool Panel::wait_frame(Frame& frame, int stop_fd) { return take_frame(frame, UINT64_MAX, stop_fd); }

bool Panel::take_frame(Frame& frame, uint64_t deadline, int stop_fd) {
  if (!master_) return false;
  std::size_t done = 0;
  while (done < frame.size()) {
    const uint64_t now = monotonic_ms();
    if (now > deadline) return false;
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int wait_ms = deadline == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    if (poll_for(fds, stop_fd >= 0 ? 2 : 1, wait_ms) <= 0 || fds[1].revents != 0) return false;
    const ssize_t r =
        retry_eintr([&] { return ::read(master_.get(), frame.data() + done, frame.size() - done); });
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool Panel::send(const uint8_t* bytes, std::size_t n) {
  if (!master_) return false;
  return write_fully(master_.get(), bytes, n) == static_cast<ssize_t>(n);
}

bool Panel::wait_drained(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending_input(terminal_fd_.get()) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The library reads on its own thread; there is nothing to block on here.
    ::usleep(1000);
  }
  return true;
}

// From here on read_frame and send return false at once. master_ has no lock, so no other thread
// may be using it during this call.
void Panel::hang_up() { master_.reset(); }

unsigned Panel::reads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reads_;
}

// n counts reads since the panel was made, not since this call: to await the next one, pass an
// earlier reads() plus 1.
bool Panel::wait_reads(unsigned n, int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return read_begun_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return reads_ >= n; });
}

void Panel::set_result(int32_t result, int32_t error) {
  std::lock_guard<std::mutex> hold(lock_);
  reply_ = ReplyMessage{result, error};
}

std::vector<Request> Panel::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void Panel::on_request(std::function<void(const Request&)> callback) {
  std::lock_guard<std::mutex> hold(lock_);
  callback_ = std::move(callback);
}

// A connection carries one message and closes as owned leaves scope. SOCK_SEQPACKET keeps message
// borders, so one recv is enough, and a message of another size gets no reply.
void Panel::serve() {
  for (;;) {
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
    if (poll_for(fds, 2, -1) < 0) return;
    if (fds[0].revents != 0) return;
    const unique_fd owned(retry_eintr([&] { return ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!owned) continue;
    const int peer = owned.get();
    RequestMessage in{};
    const ssize_t got = retry_eintr([&] { return ::recv(peer, &in, sizeof in, 0); });
    if (got == static_cast<ssize_t>(sizeof in) && (in.kind == MessageKind::kMode || in.kind == MessageKind::kRead)) {
      if (in.kind == MessageKind::kRead) {
        std::lock_guard<std::mutex> hold(lock_);
        ++reads_;
        read_begun_.notify_all();
      }
      const ReplyMessage out{static_cast<int32_t>(mode_.load()), 0};
      (void)send_fully(peer, &out, sizeof out);
    } else if (got == static_cast<ssize_t>(sizeof in) && in.kind == MessageKind::kIoctl) {
      const Request seen{in.request, in.argument};
      std::function<void(const Request&)> callback;
      ReplyMessage out{};
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(seen);
        callback = callback_;
        out = reply_;
      }
      // Called without lock_, so the callback may itself call requests() or set_result(). The
      // reply was copied before, so a result set in the callback counts from the next request on.
      if (callback) callback(seen);
      (void)send_fully(peer, &out, sizeof out);
    }
  }
}

}  // namespace stb::fd650
