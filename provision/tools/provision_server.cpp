// provision_server: a provisioning server for tests and the demo, on loopback
// only. It answers POST /systemcms/api/modify: the body is a framed sealed
// device report; it opens it with the envelope key, assigns the next serial
// number and MAC address, and answers the framed sealed reply
// {"sn":"...","mac":"..."}.
//
//   provision_server [--listen ADDR] [--port N] [--requests N] [--timeout S]
//                    [--serial-prefix TEXT] [--first-mac 12HEX]
//
// ADDR must be a 127.x.y.z address (default: this build's provisioning host).
// The server ends by itself after N exchanges (default: no limit) or S seconds
// (default 60), whichever comes first, and on SIGTERM or SIGINT.
#include "envelope.h"
#include "provision_settings.h"

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <cJSON.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using namespace stb::provision;

constexpr int kConnectionWaitMs = 5000;
constexpr std::size_t kHeaderMax = 8192;
constexpr std::size_t kBodyMax = 4096;
constexpr char kPath[] = "/systemcms/api/modify";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  std::string listen = kProvisionHost;
  int port = 8080;
  long requests = 0;
  long timeout = 60;
  std::string serial_prefix = "TAV2026";
  unsigned long long next_mac = 0x02a0b0000001ULL;
  long next_serial = 1;
};

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads one request: headers and a Content-Length body. False on a broken,
// oversized or too slow request.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  std::size_t want = std::string::npos;
  std::size_t header_end = std::string::npos;
  char buf[2048];
  while (want == std::string::npos || data.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (stb::retry_eintr([&] { return ::poll(&p, 1, kConnectionWaitMs); }) != 1) return false;
    const ssize_t n = stb::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) {
        if (data.size() > kHeaderMax) return false;
        continue;
      }
      head = data.substr(0, header_end);
      std::size_t length = 0;
      for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
      }
      if (length > kBodyMax) return false;
      want = header_end + 4 + length;
    }
  }
  body = data.substr(header_end + 4, want - header_end - 4);
  return true;
}

void respond(int fd, const char* status, const std::string& body) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/octet-stream\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)stb::write_fully(fd, out.data(), out.size());
}

// Handles one exchange; returns true when a reply was assigned.
bool exchange(int fd, Options& opt) {
  std::string head, body;
  if (!read_request(fd, head, body)) {
    respond(fd, "400 Bad Request", "bad request\n");
    return false;
  }
  if (head.compare(0, std::strlen("POST ") + std::strlen(kPath) + 1, std::string("POST ") + kPath + " ") != 0) {
    respond(fd, "404 Not Found", "not found\n");
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size() >= kFrameHeader ? frame_length(bytes) : 0;
  if (n == 0 || n > kSealedMax || n > body.size() - kFrameHeader) {
    respond(fd, "400 Bad Request", "not a framed message\n");
    return false;
  }
  unsigned char opened[kSealedMax + 1] = {};
  open(bytes + kFrameHeader, static_cast<int32_t>(n), opened);
  std::printf("report: %s\n", reinterpret_cast<char*>(opened));
  cJSON* report = cJSON_Parse(reinterpret_cast<char*>(opened));
  const cJSON* mac_now = cJSON_GetObjectItem(report, "mac");
  const bool usable = cJSON_IsString(mac_now);
  cJSON_Delete(report);
  if (!usable) {
    respond(fd, "400 Bad Request", "not a device report\n");
    return false;
  }

  char serial[32];
  std::snprintf(serial, sizeof serial, "%s%06ld", opt.serial_prefix.c_str(), opt.next_serial++);
  char mac[13];
  std::snprintf(mac, sizeof mac, "%012llx", opt.next_mac++ & 0xffffffffffffULL);
  std::string reply = std::string("{\"sn\":\"") + serial + "\",\"mac\":\"" + mac + "\"}";
  std::printf("assigned: %s\n", reply.c_str());
  std::fflush(stdout);

  unsigned char text[kSealedMax + kBlock] = {};
  std::memcpy(text, reply.data(), reply.size());
  unsigned char frame[kFrameMax] = {};
  const int32_t sealed = seal(text, static_cast<int32_t>(reply.size()), frame + kFrameHeader);
  put_frame_length(frame, static_cast<std::size_t>(sealed));
  respond(fd, "200 OK", std::string(reinterpret_cast<char*>(frame), kFrameHeader + static_cast<std::size_t>(sealed)));
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: provision_server [--listen 127.x.y.z] [--port N] [--requests N] [--timeout S]\n"
               "                        [--serial-prefix TEXT] [--first-mac 12HEX]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--listen") {
      opt.listen = v;
    } else if (a == "--port") {
      opt.port = std::atoi(v);
    } else if (a == "--requests") {
      opt.requests = std::atol(v);
    } else if (a == "--timeout") {
      opt.timeout = std::atol(v);
    } else if (a == "--serial-prefix") {
      opt.serial_prefix = std::string(v).substr(0, 20);
    } else if (a == "--first-mac") {
      opt.next_mac = std::strtoull(v, nullptr, 16);
    } else {
      return usage();
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  if (inet_pton(AF_INET, opt.listen.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127 ||
      opt.port <= 0 || opt.port > 65535 || opt.timeout <= 0) {
    std::fprintf(stderr, "provision_server: listens on a loopback address (127.x.y.z) only, for a limited time\n");
    return usage();
  }
  stb::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    std::fprintf(stderr, "provision_server: cannot listen on %s:%d: %s\n", opt.listen.c_str(), opt.port,
                 std::strerror(errno));
    return 1;
  }
  struct sigaction stop{};
  stop.sa_handler = on_signal;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("listening on %s:%d\n", opt.listen.c_str(), opt.port);
  std::fflush(stdout);

  const long long deadline = now_ms() + opt.timeout * 1000;
  long done = 0;
  while (g_stop == 0 && (opt.requests == 0 || done < opt.requests)) {
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{listener.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    stb::unique_fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (exchange(conn.get(), opt)) ++done;
  }
  std::printf("served %ld exchanges\n", done);
  return 0;
}
