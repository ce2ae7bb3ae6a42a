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
// The server ends by itself after N exchanges (default 0: no limit) or S
// seconds (default 60), whichever comes first, and on SIGTERM or SIGINT.
#include "envelope.h"
#include "provision_settings.h"

#include <stb/cli.h>
#include <stb/hex.h>
#include <stb/io.h>
#include <stb/unique_fd.h>
#include <stb/wakeup.h>

#include <cJSON.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace stb::provision;

constexpr stb::cli::Tool kTool{
    "provision_server",
    "usage: provision_server [--listen 127.x.y.z] [--port N] [--requests N] [--timeout S]\n"
    "                        [--serial-prefix TEXT] [--first-mac 12HEX]\n"
    "  --listen ADDR         a loopback address (default: this build's provisioning host)\n"
    "  --port N              1 to 65535 (default 8080)\n"
    "  --requests N          end after N exchanges (default 0: no limit)\n"
    "  --timeout S           end after S seconds, 1 to 86400 (default 60)\n"
    "  --serial-prefix TEXT  serial numbers TEXT000001, ...: at most 20 letters, digits,\n"
    "                        '-', '_' or '.' (default TAV2026)\n"
    "  --first-mac 12HEX     the first MAC address handed out, 12 hexadecimal digits\n"
    "                        (default 02a0b0000001)\n"
    "  --help, --version\n"};

// Applies to each wait for more bytes of a request, not to the request as a whole.
constexpr int kConnectionWaitMs = 5000;
constexpr std::size_t kHeaderMax = 8192;
constexpr std::size_t kBodyMax = 4096;
constexpr std::size_t kSerialPrefixMax = 20;
// Keeps the 48 bits of a MAC address: after ffffffffffff the next one is 000000000000 instead of a
// thirteenth digit.
constexpr uint64_t kMacMask = 0xffffffffffffULL;
constexpr char kPath[] = "/systemcms/api/modify";

// SIGTERM and SIGINT wake the accept loop through it.
stb::Wakeup g_stop;
// The handler can run between a failed call and the code that reads errno, so it puts the old
// value back.
void on_signal(int) {
  const int saved = errno;
  g_stop.signal();
  errno = saved;
}

// Settings and running state together: exchange() advances next_mac and next_serial as it assigns
// them. The text pointers refer to literals, settings or argv and are not owned here.
struct Options {
  const char* listen = kProvisionHost;
  uint16_t port = 8080;
  uint64_t requests = 0;
  uint64_t timeout_s = 60;
  const char* serial_prefix = "TAV2026";
  uint64_t next_mac = 0x02a0b0000001ULL;
  uint64_t next_serial = 1;
};

// Reads one request: headers and a Content-Length body. False on a broken,
// oversized or too slow request.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  // Total bytes needed, from the request line to the end of the body; npos until the headers are
  // complete.
  std::size_t want = std::string::npos;
  std::size_t header_end = std::string::npos;
  char buf[2048];
  while (want == std::string::npos || data.size() < want) {
    if (stb::wait_ready(fd, POLLIN, kConnectionWaitMs) <= 0) return false;
    const ssize_t n = stb::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    // Zero means the peer closed before the request was whole, which is refused like a read error.
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      // Searches from the start of the data each time, because the blank line may be split between
      // two reads.
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) {
        // Tested just while the end of the headers is missing, so body bytes that came along in
        // the same read do not count against it.
        if (data.size() > kHeaderMax) return false;
        continue;
      }
      head = data.substr(0, header_end);
      std::size_t length = 0;
      // Starts at the first line break, so the request line is not examined. At each break, 2
      // bytes skip the CRLF and 15 the header name, which puts the value at + 17; strtoul passes
      // over a leading blank. With repeated headers the last one counts, and with none the length
      // stays 0 and the body is empty.
      for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
      }
      if (length > kBodyMax) return false;
      // The 4 is the blank-line separator: headers ending at 100 with a length of 40 give 144.
      want = header_end + 4 + length;
    }
  }
  // Cuts off whatever was received beyond the announced length; with the numbers above, 144 - 100
  // - 4 leaves 40 bytes.
  body = data.substr(header_end + 4, want - header_end - 4);
  return true;
}

// The body may hold zero bytes, as its length comes from the string and not from a terminator. A
// failed send is ignored, so a client that has gone does not stop the server.
void respond(int fd, const char* status, const std::string& body) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/octet-stream\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)stb::send_fully(fd, out.data(), out.size());
}

// Handles one exchange; returns true when a reply was assigned.
bool exchange(int fd, Options& opt) {
  std::string head, body;
  if (!read_request(fd, head, body)) {
    respond(fd, "400 Bad Request", "bad request\n");
    return false;
  }
  // The trailing space makes the path match whole: the same path with a suffix or a query string
  // gets 404.
  if (head.compare(0, std::strlen("POST ") + std::strlen(kPath) + 1, std::string("POST ") + kPath + " ") != 0) {
    respond(fd, "404 Not Found", "not found\n");
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  // A body too short for a header yields 0, and testing n == 0 first keeps the subtraction in the
  // next line from wrapping.
  const std::size_t n = body.size() >= kFrameHeader ? frame_length(bytes) : 0;
  if (n == 0 || n > kSealedMax || n > body.size() - kFrameHeader) {
    respond(fd, "400 Bad Request", "not a framed message\n");
    return false;
  }
  // Zero-filled and one byte longer than the largest sealed message, since the text is used as a C
  // string below.
  unsigned char opened[kSealedMax + 1] = {};
  open(bytes + kFrameHeader, static_cast<int32_t>(n), opened);
  std::printf("report: %s\n", reinterpret_cast<char*>(opened));
  // Text that is not JSON gives a null report, which the cJSON calls below accept, so it ends in
  // the same refusal as a report without a "mac" string.
  cJSON* report = cJSON_Parse(reinterpret_cast<char*>(opened));
  const cJSON* mac_now = cJSON_GetObjectItem(report, "mac");
  // Must be worked out before cJSON_Delete, because mac_now points into the tree that it frees.
  const bool usable = cJSON_IsString(mac_now);
  cJSON_Delete(report);
  if (!usable) {
    respond(fd, "400 Bad Request", "not a device report\n");
    return false;
  }

  char serial[32];
  // Numbers are taken only after all the checks, so a refused request uses none up. Six digits is
  // a minimum: 1 gives TAV2026000001, and 1000000 prints all seven. A 20-character prefix leaves
  // room for 11 digits in the buffer.
  std::snprintf(serial, sizeof serial, "%s%06lu", opt.serial_prefix, static_cast<unsigned long>(opt.next_serial++));
  char mac[13];
  std::snprintf(mac, sizeof mac, "%012llx", static_cast<unsigned long long>(opt.next_mac++ & kMacMask));
  // No JSON escaping is needed: serial_prefix_ok() admits no quote or backslash, and the rest is
  // digits.
  std::string reply = std::string("{\"sn\":\"") + serial + "\",\"mac\":\"" + mac + "\"}";
  std::printf("assigned: %s\n", reply.c_str());
  std::fflush(stdout);

  // The reply is at most 61 bytes: 18 of fixed text, 31 of serial and 12 of MAC address.
  unsigned char text[kSealedMax + kBlock] = {};
  std::memcpy(text, reply.data(), reply.size());
  unsigned char frame[kFrameMax] = {};
  const int32_t sealed = seal(text, static_cast<int32_t>(reply.size()), frame + kFrameHeader);
  put_frame_length(frame, static_cast<std::size_t>(sealed));
  // The explicit length keeps zero bytes in the frame from ending the string early.
  respond(fd, "200 OK", std::string(reinterpret_cast<char*>(frame), kFrameHeader + static_cast<std::size_t>(sealed)));
  return true;
}

// An empty prefix passes, which makes the serial numbers plain digits.
bool serial_prefix_ok(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n > kSerialPrefixMax) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Every argument is checked here, before the server does anything.
Options parse_options(int argc, char** argv, sockaddr_in& addr) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    stb::cli::help_or_version(kTool, a);
    const bool known = stb::cli::is(a, "--listen") || stb::cli::is(a, "--port") || stb::cli::is(a, "--requests") ||
                       stb::cli::is(a, "--timeout") || stb::cli::is(a, "--serial-prefix") ||
                       stb::cli::is(a, "--first-mac");
    if (!known) {
      if (a[0] == '-') stb::cli::usage_error(kTool, "unknown option: %s", a);
      stb::cli::usage_error(kTool, "unexpected argument: %s", a);
    }
    if (i + 1 >= argc) stb::cli::usage_error(kTool, "%s needs a value", a);
    const char* v = argv[++i];
    uint64_t n = 0;
    if (stb::cli::is(a, "--listen")) {
      opt.listen = v;
    } else if (stb::cli::is(a, "--port")) {
      if (!stb::cli::parse_number(v, 1, 65535, &n)) {
        stb::cli::usage_error(kTool, "--port takes a number from 1 to 65535: %s", v);
      }
      opt.port = static_cast<uint16_t>(n);
    } else if (stb::cli::is(a, "--requests")) {
      if (!stb::cli::parse_number(v, 0, UINT32_MAX, &opt.requests)) {
        stb::cli::usage_error(kTool, "--requests takes a number from 0 to %u: %s", UINT32_MAX, v);
      }
    } else if (stb::cli::is(a, "--timeout")) {
      if (!stb::cli::parse_number(v, 1, 86400, &opt.timeout_s)) {
        stb::cli::usage_error(kTool, "--timeout takes seconds from 1 to 86400: %s", v);
      }
    } else if (stb::cli::is(a, "--serial-prefix")) {
      if (!serial_prefix_ok(v)) {
        stb::cli::usage_error(kTool, "--serial-prefix takes at most 20 letters, digits, '-', '_' or '.': %s", v);
      }
      opt.serial_prefix = v;
    } else {
      if (!stb::parse_hex(v, 12, &opt.next_mac)) {
        stb::cli::usage_error(kTool, "--first-mac takes 12 hexadecimal digits: %s", v);
      }
    }
  }
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opt.port);
  if (inet_pton(AF_INET, opt.listen, &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    stb::cli::usage_error(kTool, "--listen takes a loopback address (127.x.y.z): %s", opt.listen);
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in addr{};
  Options opt = parse_options(argc, argv, addr);

  // Opened before the handlers are installed, since on_signal() uses it.
  if (g_stop.open() != 0) stb::cli::fail(kTool, "cannot make an eventfd: %s", std::strerror(errno));
  stb::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  // Lets a restarted server bind the port while connections of the previous run are still in
  // TIME_WAIT.
  if (listener) ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The chain stops at the first failing step, so errno in the message belongs to that step.
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    stb::cli::fail(kTool, "cannot listen on %s:%u: %s", opt.listen, static_cast<unsigned>(opt.port),
                   std::strerror(errno));
  }
  struct sigaction stop{};
  stop.sa_handler = on_signal;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  // Standard output may be a pipe whose reader went: the server still ends
  // by its own rules.
  std::signal(SIGPIPE, SIG_IGN);
  // Printed once the socket is listening and flushed at once, as output to a pipe would otherwise
  // stay buffered; a program that waits for this line can then connect.
  std::printf("listening on %s:%u\n", opt.listen, static_cast<unsigned>(opt.port));
  std::fflush(stdout);

  const uint64_t deadline = stb::monotonic_ms() + opt.timeout_s * 1000;
  uint64_t done = 0;
  while (opt.requests == 0 || done < opt.requests) {
    const uint64_t now = stb::monotonic_ms();
    // Must precede the unsigned subtraction below, which would wrap once the deadline has passed.
    // The longest time-out is 86400000 ms, which fits the int.
    if (now >= deadline) break;
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {g_stop.fd(), POLLIN, 0}};
    // A stop signal wins over a connection that is ready at the same moment. Exchanges run one at
    // a time in this loop, so the deadline and the signal are looked at between them.
    if (stb::poll_for(p, 2, static_cast<int>(deadline - now)) <= 0 || (p[1].revents & POLLIN) != 0) break;
    stb::unique_fd conn(stb::retry_eintr([&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    // The client may have gone between the poll and the accept; the loop then waits again under
    // the same deadline.
    if (!conn) continue;
    // Requests answered with 400 or 404 do not count towards --requests.
    if (exchange(conn.get(), opt)) ++done;
  }
  std::printf("served %llu exchanges\n", static_cast<unsigned long long>(done));
  return 0;
}
