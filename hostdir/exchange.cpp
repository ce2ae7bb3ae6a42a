// One bootstrap exchange: GET /baseurls on port 80, the header read one byte
// at a time, then the body into a buffer the caller takes over.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_int.h"
#include <hostdir/qvcsvc_net.h>
#include "stb/export.h"
#include "stb/unique_fd.h"

namespace {

using namespace hostdir::net;

// malloc'ed, zero-filled buffer released by scope unless handed out.
struct Buffer {
  explicit Buffer(size_t n) : data(static_cast<char*>(std::calloc(n, 1))) {}
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* release() {
    char* p = data;
    data = nullptr;
    return p;
  }
  char* data;
};

// atoi without its undefined overflow: out-of-range values saturate, which
// is above the body limit or negative either way.
int content_length(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

namespace hostdir::net {

int parse_header(const char* header) {
  int length = 0;
  char line[kLineSize];
  const char* cursor = header;
  while (qvcsvc_str_gets(line, sizeof line, &cursor) != nullptr) {
    char* name = nullptr;
    char* value = nullptr;
    if (qvcsvc_str_split(line, ':', &name, &value) != 0) continue;
    if (strcasecmp(name, "Content-Length") == 0) length = content_length(value);
  }
  return length;
}

}  // namespace hostdir::net

extern "C" STB_EXPORT int32_t qvcsvc_http_download(const HostEntry* host, char** body) {
  if (host == nullptr || body == nullptr || host->port == 0 || host->host[0] == '\0') return -1;
  // A host text without its terminator inside the field would send the
  // resolver and the request composer reading past the caller's record.
  if (::strnlen(host->host, sizeof host->host) == sizeof host->host) return -1;
  const char* host_text = host->host;

  // Bootstrap servers answer on port 80 whatever port the entry holds.
  stb::unique_fd sk(qvcsvc_net_tcp_connect_steps(host_text, kBootstrapPort, kConnectTimeoutMs,
                                                 nullptr, 0));
  if (sk.get() <= 0) return -2;

  int body_length;
  {
    Buffer request(kRequestSize + 1);  // the extra byte stays zero
    if (request.data == nullptr) return -3;
    // The host text is at most 35 characters, so this never truncates.
    const int n = std::snprintf(request.data, kRequestSize,
                                "GET /baseurls HTTP/1.1\r\n"
                                "Accept: */*\r\n"
                                "Host:%s\r\n"
                                "Connection: Keep-Alive\r\n"
                                "\r\n",
                                host_text);
    const int length = n < kRequestSize ? n : kRequestSize - 1;
    if (qvcsvc_net_tcp_send_to(sk.get(), request.data, length, 0, kSendTimeoutMs, nullptr, 0) <= 0)
      return -4;

    // One byte per receive, so no body byte is taken with the header.
    std::memset(request.data, 0, kRequestSize + 1);
    int got = 0;
    for (;;) {
      if (got == kRequestSize) return -5;
      if (qvcsvc_net_tcp_recv_to(sk.get(), request.data + got, 1, 0, kHeaderByteTimeoutMs,
                                 nullptr, 0) <= 0)
        return -5;
      ++got;
      if (got >= 4 && std::memcmp(request.data + got - 4, "\r\n\r\n", 4) == 0) break;
    }
    body_length = parse_header(request.data);
  }

  if (body_length == 0) body_length = kBodyLimit;
  if (body_length > kBodyLimit) return -6;
  // A negative length cannot size a buffer; -1 would size an empty one from
  // which nothing can be received.
  if (body_length == -1) return -8;
  if (body_length < 0) return -7;

  Buffer buffer(static_cast<size_t>(body_length) + 1);
  if (buffer.data == nullptr) return -7;
  const int32_t received =
      qvcsvc_net_tcp_recv_to(sk.get(), buffer.data, body_length, 0, kBodyTimeoutMs, nullptr, 0);
  sk.reset();
  if (received <= 0) return -8;
  *body = buffer.release();
  return received;
}
