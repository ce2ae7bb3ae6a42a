#include "service.h"

#include "factory_line.h"

#include <gtest/gtest.h>

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace stb::factory::testing {

namespace {

constexpr unsigned char kKey[16] = {'K', 'p', '7', '#', 'v', 'Q', '2', 'm', '!', 'R', 'x', '9', 's', 'L', 'd', '4'};

// Reads everything from `fd` until its end or the deadline.
std::string drain(int fd, uint64_t deadline_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    const uint64_t now = stb::monotonic_ms();
    if (now >= deadline_ms || stb::wait_ready(fd, POLLIN, static_cast<int>(deadline_ms - now)) <= 0) break;
    const ssize_t n = stb::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Forks and execs `argv` with standard output and error on `out`/`err`
// (-1: /dev/null); the child dies with its parent.
pid_t spawn(const std::vector<std::string>& argv, int out, int err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(err >= 0 ? err : null, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ToolRun run_program(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ToolRun r;
  // The two pipes are read together, so a program that fills one is not stuck.
  const uint64_t deadline = stb::monotonic_ms() + 60000;
  bool open_out = true, open_err = true;
  char buf[4096];
  while (open_out || open_err) {
    pollfd p[2] = {{open_out ? out[0] : -1, POLLIN, 0}, {open_err ? err[0] : -1, POLLIN, 0}};
    const uint64_t now = stb::monotonic_ms();
    if (now >= deadline || stb::poll_for(p, 2, static_cast<int>(deadline - now)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = stb::retry_eintr([&] { return ::read(p[i].fd, buf, sizeof buf); });
      if (n <= 0) {
        (i == 0 ? open_out : open_err) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = exit_code(status);
  return r;
}

HttpReply http_raw(uint16_t port, const std::string& request, int timeout_ms) {
  HttpReply reply;
  stb::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return reply;
  if (!request.empty() && stb::send_fully(fd.get(), request.data(), request.size()) < 0) return reply;
  const std::string got = drain(fd.get(), stb::monotonic_ms() + static_cast<uint64_t>(timeout_ms));
  if (got.compare(0, 9, "HTTP/1.1 ") != 0 && got.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
  reply.status = std::atoi(got.c_str() + 9);
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end != std::string::npos) reply.body = got.substr(head_end + 4);
  return reply;
}

HttpReply post(uint16_t port, const std::string& body) {
  const std::string request = "POST /systemcms/api/modify HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: Agent-Corvane\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  return http_raw(port, request);
}

// The line's own framing, under the test's key.
const line::Key& as_key(const unsigned char* key) { return *reinterpret_cast<const line::Key*>(key); }

std::string frame(const std::string& text, const unsigned char* key) { return line::frame(as_key(key), text); }

std::string open_frame(const std::string& framed, const unsigned char* key) {
  std::string text;
  return line::unframe(as_key(key), framed, &text) ? text : std::string();
}

std::string report(const std::string& platform, const std::string& csid, const std::string& model,
                   const std::string& sn, const std::string& mac) {
  const std::string chipset = platform == "am" ? "s905d" : "h3";
  return "{\"customer\":\"Pell\",\"manual\":\"0\",\"brand\":\"Tav\",\"model\":\"" + model +
         "\",\"version\":\"3.1.0\",\"platform\":\"" + platform + "\",\"chipset\":\"" + chipset +
         "\",\"swtime\":\"1766390400\",\"csid\":\"" + csid + "\",\"sn\":\"" + sn + "\",\"mac\":\"" + mac + "\"}";
}

const unsigned char* Service::key() { return kKey; }

Service::Service(const std::string& extra, const std::string& sections) {
  char tmpl[] = "/tmp/provisiond-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  config_ = dir_ + "/provisiond.conf";
  {
    std::ofstream c(config_);
    c << "listen = 127.0.0.1\nport = 0\nmetrics_port = 0\ninstance = test\n"
      << "envelope_key_hex = 4b7037237651326d21527839734c6434\n"
      << "database = sqlite:" << dir_ << "/ledger.db\n"
      << extra << "\n"
      << "[platform allwinner]\ncsid_digits = 32\n[platform am]\ncsid_digits = 16,32\n"
      << "[serial aw]\nprefix = TAV-AW\nwidth = 6\nfirst = 1\n"
      << (sections.empty() ? "[pool line]\nrange = 02a0b0000100-02a0b00001ff\nwarn_below = 4\n" : sections)
      << "[model *]\nserial = aw\npool = line\n";
  }
  ::chmod(config_.c_str(), 0600);
  if (ctl({"init"}).status != 0) return;
  int log[2];
  if (::pipe2(log, O_CLOEXEC) != 0) return;
  pid_ = spawn({FACTORY_PROVISIOND, "--config", config_}, -1, log[1]);
  ::close(log[1]);
  reader_ = std::thread([this, fd = log[0]] { read_log(fd); });
  const int ready = wait_line("listening on ");
  if (ready < 0) return;
  const std::string line = lines()[static_cast<std::size_t>(ready)];
  unsigned p = 0, m = 0;
  if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u, metrics on 127.0.0.1:%u", &p, &m) == 2) {
    port_ = static_cast<uint16_t>(p);
    metrics_port_ = static_cast<uint16_t>(m);
  }
}

Service::~Service() {
  // A sanitizer's report, or a leak, ends the service with another status.
  const int status = stop();
  if (status >= 0) {
    std::string log;
    for (const std::string& line : lines()) log += line + "\n";
    EXPECT_EQ(0, status) << "provisiond ended badly; its log:\n" << log;
  }
  if (reader_.joinable()) reader_.join();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

int Service::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return exit_code(status);
}

void Service::read_log(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = stb::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    std::lock_guard<std::mutex> lock(mutex_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

int Service::wait_line(const std::string& text, std::size_t from, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  int found = -1;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<std::string> Service::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

ToolRun Service::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{FACTORY_PROVISIONCTL, "--config", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

}  // namespace stb::factory::testing
