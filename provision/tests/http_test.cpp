// getUrl against a one-shot HTTP server on the provisioning address.
#include <provision/provision.h>
#include <stb/io.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include "provision_settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using stb::testing::LogCapture;

namespace {

// Runs getUrl against a server thread in the same process, on port 8080 of the provisioning
// address, so the machine must be able to bind that address. OneShotServer listens from its
// constructor, takes one connection, reads the request in full and then sends its canned response.
// request() joins the thread before it hands out what arrived. The GetUrl fixture fills the output
// buffer with 'x', which lets the tests tell bytes getUrl wrote from bytes it left alone.
constexpr int kWaitMs = 5000;

// Answers one request with a canned response and keeps what it was sent.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    ::inet_pton(AF_INET, stb::provision::kProvisionHost, &addr.sin_addr);
    bound_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listener_.get(), 1) == 0;
    // The socket already listens when the thread starts, so a client can connect as soon as the
    // constructor returns; the backlog holds it until accept4 runs.
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // A std::thread destroyed while joinable ends the process, and serve() uses the members. If no
    // client comes, the join lasts until the poll gives up after kWaitMs.
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // What arrived; valid once the client call returned.
  std::string request() {
    // The server thread appends to request_ without a lock; the join is what makes reading it here
    // free of a race.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    if (stb::wait_ready(listener_.get(), POLLIN, kWaitMs) <= 0) return;
    stb::unique_fd conn(stb::retry_eintr([&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!conn) return;
    // Headers, then as many body bytes as Content-Length says.
    std::size_t want = std::string::npos;
    char buf[2048];
    // want stays npos until the blank line after the headers has arrived, since the body length is
    // unknown before that.
    while (want == std::string::npos || request_.size() < want) {
      if (stb::wait_ready(conn.get(), POLLIN, kWaitMs) <= 0) return;
      const ssize_t n = stb::retry_eintr([&] { return ::read(conn.get(), buf, sizeof buf); });
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const std::size_t cl = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The test against end keeps a match inside the
        // body from counting, and a request without the header is taken to have no body. For an
        // 18-byte post want is end + 4 + 18.
        want = end + 4 + (cl != std::string::npos && cl < end ? std::strtoul(request_.c_str() + cl + 16, nullptr, 10) : 0);
      }
    }
    (void)stb::send_fully(conn.get(), response_.data(), response_.size());
  }

  std::string response_;
  stb::unique_fd listener_;
  bool bound_ = false;
  std::thread thread_;
  std::string request_;
};

std::string http_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class GetUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The box has no proxy; neither must the test run.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    std::memset(out, 'x', sizeof out);
  }
  char out[1024];
};

TEST_F(GetUrl, PostsTheBodyAndReturnsTheResponse) {
  // The explicit length is needed because the data begins with a zero byte; from a plain C string
  // the result would be empty.
  const std::string body("\x00\x10sealed\x00bytes!!!!", 18);
  OneShotServer server(http_response("200 OK", std::string("\x00\x10reply\x00", 8)));
  ASSERT_TRUE(server.bound()) << "cannot listen on " << stb::provision::kProvisionHost << ":8080";
  LogCapture log;
  ASSERT_EQ(8, getUrl(body.data(), static_cast<int32_t>(body.size()), out));
  EXPECT_EQ(std::string("\x00\x10reply\x00", 8), std::string(out, 8));
  // The response may hold zero bytes and gets no terminator, so a caller has only the returned
  // length to go by.
  EXPECT_EQ('x', out[8]) << "no terminator is added";
  const std::string req = server.request();
  EXPECT_EQ(0u, req.find("POST /systemcms/api/modify HTTP/1.1\r\n")) << req;
  EXPECT_NE(std::string::npos, req.find("\r\nHost: " + std::string(stb::provision::kProvisionHost) + ":8080\r\n"));
  EXPECT_NE(std::string::npos, req.find("\r\nAccept: Agent-Corvane\r\n"));
  EXPECT_NE(std::string::npos, req.find("\r\nContent-Length: 18\r\n"));
  EXPECT_EQ(body, req.substr(req.size() - body.size()));
  const auto records = log.records();
  // A successful call logs exactly three records: start, curl's result code and the size received.
  ASSERT_EQ(3u, records.size());
  for (const auto& r : records) {
    EXPECT_EQ(6, r.prio);
    EXPECT_EQ("patch_http_bexil", r.tag);
  }
  EXPECT_EQ("curl init!", records[0].text);
  EXPECT_EQ("curl res = 0 ", records[1].text);
  EXPECT_EQ("curl data size = 8\n", records[2].text);
}

TEST_F(GetUrl, EmptyPostAndEmptyResponse) {
  OneShotServer server(http_response("200 OK", ""));
  ASSERT_TRUE(server.bound());
  // A null body is accepted with length 0 and is still sent as a POST. The result 0 means an empty
  // response, not a failure.
  EXPECT_EQ(0, getUrl(nullptr, 0, out));
  EXPECT_EQ('x', out[0]) << "nothing is copied";
  EXPECT_NE(std::string::npos, server.request().find("\r\nContent-Length: 0\r\n"));
}

TEST_F(GetUrl, ErrorStatusReturnsItsPage) {
  const std::string page = "<html><body>500 Internal Server Error</body></html>";
  OneShotServer server(http_response("500 Internal Server Error", page));
  ASSERT_TRUE(server.bound());
  // An HTTP error status is not a failure of getUrl: the page comes back like any other body, so
  // the caller has to judge the content itself.
  EXPECT_EQ(static_cast<int32_t>(page.size()), getUrl("{}", 2, out));
  EXPECT_EQ(page, std::string(out, page.size()));
}

// The limit is inclusive: a body of exactly STB_PROVISION_URL_MAX bytes arrives whole and the byte
// after it stays untouched.
TEST_F(GetUrl, ResponseUpToTheMaximum) {
  const std::string fits(STB_PROVISION_URL_MAX, 'r');
  OneShotServer server(http_response("200 OK", fits));
  ASSERT_TRUE(server.bound());
  EXPECT_EQ(STB_PROVISION_URL_MAX, getUrl("a", 1, out));
  EXPECT_EQ(fits, std::string(out, fits.size()));
  EXPECT_EQ('x', out[STB_PROVISION_URL_MAX]);
}

TEST_F(GetUrl, ResponseOverTheMaximumFails) {
  // One byte over the limit is enough to fail the whole call; the response is not cut to fit.
  OneShotServer server(http_response("200 OK", std::string(STB_PROVISION_URL_MAX + 1, 'r')));
  ASSERT_TRUE(server.bound());
  LogCapture log;
  EXPECT_EQ(-1, getUrl("a", 1, out));
  EXPECT_EQ('\0', out[0]);
  // Only the first byte was cleared, so no part of the oversized response reached the caller's
  // buffer.
  EXPECT_EQ(std::string(sizeof out - 1, 'x'), std::string(out + 1, sizeof out - 1));
  const auto records = log.records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("curl res = 23 ", records[1].text);  // CURLE_WRITE_ERROR
  EXPECT_EQ("curl perform failed!", records[2].text);
}

TEST_F(GetUrl, UnreachableServer) {
  // Nothing listens on the provisioning address while this test holds it.
  LogCapture log;
  EXPECT_EQ(-1, getUrl("a", 1, out));
  // The buffer is left as after an oversized response: an empty string, with the rest untouched.
  EXPECT_EQ('\0', out[0]);
  EXPECT_EQ('x', out[1]);
  const auto records = log.records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("curl init!", records[0].text);
  EXPECT_EQ("curl res = 7 ", records[1].text);  // CURLE_COULDNT_CONNECT
  EXPECT_EQ("curl perform failed!", records[2].text);
}

}  // namespace
