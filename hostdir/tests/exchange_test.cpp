// Bootstrap exchange against real loopback servers (addresses 127.0.11.x),
// and the text utilities it uses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loopback_server.h"
#include <hostdir/qvcsvc_net.h>

namespace {

using hostdir::testing::LoopbackServer;

// The copy stops one byte short of the field, so the zero from the cleared record ends even a host
// that is too long.
HostEntry entry(const char* host, uint16_t port = 80) {
  HostEntry e{};
  e.protocol = 2;
  e.port = port;
  std::strncpy(e.host, host, sizeof e.host - 1);
  return e;
}

struct Download {
  int32_t result = 0;
  std::string body;       // the bytes received
  bool terminated = false;  // a zero byte follows them
};

Download download(const HostEntry& e) {
  Download d;
  char* body = nullptr;
  d.result = qvcsvc_http_download(&e, &body);
  if (d.result > 0 && body != nullptr) {
    d.body.assign(body, static_cast<size_t>(d.result));
    // Reads one byte past the count, which relies on the buffer being larger than the body by at
    // least one.
    d.terminated = body[d.result] == '\0';
  }
  std::free(body);
  return d;
}

TEST(exchange, RequestBytesAsTheServerSawThem) {
  std::string request;
  LoopbackServer server("127.0.11.1", [&request](LoopbackServer& s, int fd, int) {
    request = s.read_request(fd);
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  // The entry's port is not used: the exchange always goes to port 80.
  const Download d = download(entry("127.0.11.1", 443));
  EXPECT_EQ(5, d.result);
  EXPECT_EQ("hello", d.body);
  EXPECT_TRUE(d.terminated);
  EXPECT_EQ(
      "GET /baseurls HTTP/1.1\r\n"
      "Accept: */*\r\n"
      "Host:127.0.11.1\r\n"
      "Connection: Keep-Alive\r\n"
      "\r\n",
      request);
  // The fixed text makes 70 bytes and the host 10, 80 in all; the name follows the colon of Host:
  // directly, with no space.
  EXPECT_EQ(70u + std::strlen("127.0.11.1"), request.size());
}

// -1 stands for an argument refused up front, -2 for a connection that failed, as the last call
// shows.
TEST(exchange, ArgumentsRefusedWithoutConnecting) {
  char* body = nullptr;
  HostEntry no_port = entry("127.0.11.2", 0);
  HostEntry no_host = entry("", 80);
  HostEntry ok = entry("127.0.11.2");
  EXPECT_EQ(-1, qvcsvc_http_download(nullptr, &body));
  EXPECT_EQ(-1, qvcsvc_http_download(&ok, nullptr));
  EXPECT_EQ(-1, qvcsvc_http_download(&no_port, &body));
  EXPECT_EQ(-1, qvcsvc_http_download(&no_host, &body));
  EXPECT_EQ(nullptr, body);

  // A host text that fills its field without a terminator, in a record that
  // ends where readable memory ends: nothing may read past it.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  // The page after the record allows no access, so with 4096-byte pages the record ends at byte
  // 4095 and reading byte 4096 would crash the test instead of passing unnoticed.
  ASSERT_EQ(0, ::mprotect(static_cast<char*>(mem) + page, page, PROT_NONE));
  auto* edge = reinterpret_cast<HostEntry*>(static_cast<char*>(mem) + page - sizeof(HostEntry));
  edge->protocol = 2;
  edge->port = 80;
  std::memset(edge->host, '7', sizeof edge->host);
  EXPECT_EQ(-1, qvcsvc_http_download(edge, &body));
  ::munmap(mem, 2 * page);
  EXPECT_EQ(nullptr, body);

  // Nothing listens on 127.0.11.2.
  EXPECT_EQ(-2, qvcsvc_http_download(&ok, &body));
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A header of `size` bytes announcing a body of 4, ending in the empty line.
std::string header_of(size_t size) {
  // These lines take 44 bytes and the closing CRLF pairs 4, so a size of 1024 leaves 976 for the
  // fill. A size under 48 would wrap the unsigned subtraction.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Fill: ";
  return head + repeat('f', size - head.size() - 4) + "\r\n\r\n";
}

TEST(exchange, ResponseHeaderAndBodyRules) {
  struct Case {
    const char* addr;
    std::string response;  // sent in full, then the server closes
    int32_t result;
    size_t body_size;  // expected body bytes when result > 0
  };
  // The header ends at an empty line made of CRLF pairs, so bare line feeds do not end it, and the
  // text outgrows the 1024-byte buffer.
  const std::string lf_only =
      "HTTP/1.1 200 OK\nContent-Length: 4\nX-Fill: " + repeat('x', 1100) + "\n\nbody";
  // Field names match in any case and with blanks before the colon, and of two lengths the later
  // counts: 3 then 5 gives 5. The status is not judged, so a 404 body comes back. A body may have
  // up to 18432 bytes; 18433 gives -6. A missing length means reading until the close. -5 stands
  // for a header that does not end, -8 for a complete header with no body; a length of -1 also
  // gives -8, whereas -7 gives -7.
  const Case cases[] = {
      {"127.0.11.10", "HTTP/1.1 200 OK\r\ncontent-LENGTH  :   7  \r\n\r\n1234567tail", 7, 7},
      {"127.0.11.11", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nCONTENT-length:5\r\n\r\nabcdefgh", 5,
       5},
      {"127.0.11.12", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 9, 9},
      {"127.0.11.13",
       "HTTP/1.1 200 OK\r\nContent-Length: 18432\r\n\r\n" + repeat('a', 18432), 18432, 18432},
      {"127.0.11.14",
       "HTTP/1.1 200 OK\r\nContent-Length: 18433\r\n\r\n" + repeat('a', 18433), -6, 0},
      {"127.0.11.15", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + repeat('b', 500), 500, 500},
      {"127.0.11.16", lf_only, -5, 0},
      // The header may fill the whole 1024-byte buffer, but not one byte more.
      {"127.0.11.22", header_of(1024) + "body", 4, 4},
      {"127.0.11.23", header_of(1025) + "body", -5, 0},
      {"127.0.11.17", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", -8, 0},
      {"127.0.11.18", "HTTP/1.1 200 OK\r\nContent-Length: -7\r\n\r\nabc", -7, 0},
      {"127.0.11.19", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", -6, 0},
      {"127.0.11.20", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", -5, 0},
      {"127.0.11.21", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", -8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    LoopbackServer server(c.addr, [&c](LoopbackServer& s, int fd, int) {
      // The request is read before the answer, because closing a socket with unread input can
      // reset the connection and cost the client the response.
      s.read_request(fd);
      LoopbackServer::send_text(fd, c.response);
    });
    const Download d = download(entry(c.addr));
    EXPECT_EQ(c.result, d.result);
    if (c.result > 0) {
      const size_t at = c.response.find("\r\n\r\n") + 4;
      EXPECT_EQ(c.response.substr(at, c.body_size), d.body);
      EXPECT_TRUE(d.terminated);
    }
  }
}

TEST(exchange, BodyWithoutLengthGetsTheDefaultBuffer) {
  // The server closes after 500 bytes; the buffer is the 18432 + 1 default,
  // zero after the body.
  LoopbackServer server("127.0.11.30", [](LoopbackServer& s, int fd, int) {
    s.read_request(fd);
    LoopbackServer::send_text(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(500, 'c'));
  });
  HostEntry e = entry("127.0.11.30");
  char* body = nullptr;
  // Called directly, as the download helper copies just the counted bytes and frees the buffer
  // before the rest could be looked at.
  ASSERT_EQ(500, qvcsvc_http_download(&e, &body));
  std::unique_ptr<char, decltype(&std::free)> owner(body, &std::free);
  EXPECT_EQ(std::string(500, 'c'), std::string(body, 500));
  // The whole default buffer is ours to read and zero behind the body.
  for (int i = 500; i <= 18432; ++i) ASSERT_EQ('\0', body[i]) << i;
}

TEST(exchange, BodyThatStopsArrivingGivesWhatCameWithinTheWait) {
  LoopbackServer server("127.0.11.31", [](LoopbackServer& s, int fd, int) {
    s.read_request(fd);
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                                      std::string(60, 'd'));
    // Keeps the connection open beyond the 8-second wait, so it is the wait and not a close that
    // ends the read; the 60 of 100 bytes then count as a success.
    s.pause(9500);
  });
  const uint32_t start = qvcsvc_get_time_ms();
  const Download d = download(entry("127.0.11.31"));
  const uint32_t elapsed = qvcsvc_get_time_ms() - start;
  EXPECT_EQ(60, d.result);
  EXPECT_EQ(std::string(60, 'd'), d.body);
  EXPECT_GE(elapsed, 8000u);
  EXPECT_LE(elapsed, 8000u + 500u);
}

TEST(exchange, ServerThatClosesWithoutAnswer) {
  LoopbackServer server("127.0.11.32", [](LoopbackServer& s, int fd, int) { s.read_request(fd); });
  EXPECT_EQ(-5, download(entry("127.0.11.32")).result);
}

TEST(str, ToHex) {
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Five digits make two bytes, 0xAB and 0x0F; the odd last digit is dropped and the third byte
  // left alone.
  EXPECT_EQ(2, qvcsvc_str_to_hex("aB0fC", out));
  EXPECT_EQ(0xAB, out[0]);
  EXPECT_EQ(0x0F, out[1]);
  EXPECT_EQ(0xEE, out[2]);
  EXPECT_EQ(0, qvcsvc_str_to_hex(nullptr, out));
  EXPECT_EQ(3, qvcsvc_str_to_hex("001122", nullptr));

  char text[] = "48656c6C6f";
  // Converting in place works because two characters are read for each byte written, so writing
  // does not overtake reading. No terminator is added, hence memcmp.
  ASSERT_EQ(5, qvcsvc_str_to_hex(text, reinterpret_cast<unsigned char*>(text)));
  EXPECT_EQ(0, std::memcmp(text, "Hello", 5));
}

TEST(str, GetsWalksLines) {
  const char* text = "first line\r\nsecond";
  const char* cursor = text;
  char line[128];
  ASSERT_NE(nullptr, qvcsvc_str_gets(line, sizeof line, &cursor));
  EXPECT_STREQ("first line", line);
  ASSERT_NE(nullptr, qvcsvc_str_gets(line, sizeof line, &cursor));
  EXPECT_STREQ("second", line);
  EXPECT_EQ(nullptr, qvcsvc_str_gets(line, sizeof line, &cursor));

  // A long line is cut to size - 1 characters; the rest is skipped.
  const char* longer = "abcdefgh\r\n\r\nnext";
  cursor = longer;
  char small[4];
  EXPECT_STREQ("abc", qvcsvc_str_gets(small, sizeof small, &cursor));
  // An empty line comes back as an empty text, so a caller has to test for null, not for an empty
  // result, to find the end.
  EXPECT_STREQ("", qvcsvc_str_gets(small, sizeof small, &cursor));
  EXPECT_STREQ("nex", qvcsvc_str_gets(small, sizeof small, &cursor));
  EXPECT_EQ(nullptr, qvcsvc_str_gets(small, sizeof small, &cursor));
  const char* none = nullptr;
  EXPECT_EQ(nullptr, qvcsvc_str_gets(line, sizeof line, &none));
}

TEST(str, TrimAndSplit) {
  char text[] = " \t Content-Length :  42 \r ";
  char* left = nullptr;
  char* right = nullptr;
  // The split works inside the given text: left begins at its first byte once the blanks are moved
  // out, so the text has to be writable.
  ASSERT_EQ(0, qvcsvc_str_split(text, ':', &left, &right));
  EXPECT_EQ(text, left);
  EXPECT_STREQ("Content-Length", left);
  EXPECT_STREQ("42", right);
  char plain[] = "no separator ";
  EXPECT_EQ(1, qvcsvc_str_split(plain, ':', &left, &right));
  EXPECT_STREQ("no separator ", plain);
  EXPECT_EQ(-1, qvcsvc_str_split(nullptr, ':', &left, &right));

  // Trimming left keeps the start address and zero-fills what the move frees.
  char buf[8] = {' ', ' ', 'a', 'b', '\0', 'z', 'z', 'z'};
  EXPECT_EQ(buf, qvcsvc_str_trim_left(buf));
  // The text of 4 characters moves down by 2, which frees bytes 2 and 3; the z bytes behind the
  // terminator show that nothing past it is written.
  const char expected[8] = {'a', 'b', '\0', '\0', '\0', 'z', 'z', 'z'};
  EXPECT_EQ(0, std::memcmp(expected, buf, 8));
  char spaces[] = " \n\v\f ";
  qvcsvc_str_trim(spaces);
  EXPECT_EQ(0, std::memcmp(spaces, "\0\0\0\0\0", 5));
  // 0xA0 is negative where char is signed and a blank in some character sets; the trim must take
  // it as ordinary text.
  char high[] = "\xA0x\xA0";
  EXPECT_STREQ("\xA0x\xA0", qvcsvc_str_trim(high));
  EXPECT_EQ(nullptr, qvcsvc_str_trim(nullptr));
}

}  // namespace
