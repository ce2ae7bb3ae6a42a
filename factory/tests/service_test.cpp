// provisiond as a factory runs it: exchanges over HTTP, hostile requests and
// peers, an emptying pool, the metrics page, and provisionctl over the same
// ledger.
#include "service.h"

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace stb::factory::testing {
namespace {

// Plays device, network peer and operator against a running daemon and checks what comes back on
// four sides: the HTTP answer, the log lines, the ledger and the metrics. Each test starts its own
// Service, so serials and addresses count from the start and the literal values expected depend on
// the order of posts within that test. Reports go out through frame and post, and open_frame turns
// the answer back into text. Ledger checks run provisionctl as a separate process, so they see
// only what the daemon has already committed. Raw sockets serve the cases where a connection must
// stay open or be cut.
std::string chip(int n) {
  char buf[40];
  // Sixteen fixed digits and sixteen from n make the 32 that an allwinner identifier needs:
  // chip(1) ends in 0000000000000001. With the terminator that is 33 bytes, inside the 40 of buf.
  std::snprintf(buf, sizeof buf, "8c0a41d2e5f60718%016x", n);
  return buf;
}

// The rows of provisionctl's export, header left out.
std::vector<std::string> ledger_rows(const Service& s) {
  // A failed export is reported here but does not stop the caller, which then sees whatever rows
  // came out; tests that index a row check the count first where it matters.
  const ToolRun r = s.ctl({"export"});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> rows;
  // Starting at the first newline skips the header. For "h\nr1\nr2\n", at is 1, then 4, then 7,
  // giving "r1" and "r2"; at 7 nothing follows the newline, so no empty row is added.
  std::size_t at = r.out.find('\n');
  while (at != std::string::npos && at + 1 < r.out.size()) {
    const std::size_t end = r.out.find('\n', at + 1);
    // If the last row has no newline, end is npos: substr then cuts the oversized length to what
    // is left, and the loop ends.
    rows.push_back(r.out.substr(at + 1, end - at - 1));
    at = end;
  }
  return rows;
}

stb::unique_fd connect_to(uint16_t port) {
  stb::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect hands back an empty descriptor, so callers must test the result before using
  // it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// True once the peer has closed `fd` (read gives 0 or a reset), within the deadline.
bool closed_by_peer(int fd, int timeout_ms) {
  char buf[512];
  const uint64_t deadline = stb::monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    const uint64_t now = stb::monotonic_ms();
    // The deadline is tested before the subtraction because both values are unsigned: a late now
    // would wrap to a huge wait. Recomputing the remainder on each turn keeps a peer that trickles
    // data from stretching the total time.
    if (now >= deadline || stb::wait_ready(fd, POLLIN, static_cast<int>(deadline - now)) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Bytes that arrive before the close are read and dropped; only the end of the stream counts.
    if (n <= 0) return true;
  }
}

TEST(provisiond, ExchangeGivesEachChipOneIdentityAndRecordsItBeforeAnswering) {
  Service s;
  ASSERT_NE(0, s.port());
  const HttpReply first = post(s.port(), frame(report("allwinner", chip(1)), Service::key()));
  EXPECT_EQ(200, first.status);
  EXPECT_EQ("{\"sn\":\"TAV-AW000001\",\"mac\":\"02a0b0000100\"}", open_frame(first.body, Service::key()));
  // The answer left after the commit: the ledger, read by another process, has it.
  const std::vector<std::string> rows = ledger_rows(s);
  ASSERT_EQ(1u, rows.size());
  // The prefix stops after the MAC address because the next columns are times, which differ from
  // run to run.
  EXPECT_EQ(0u, rows[0].find(chip(1) + ",allwinner,TB-H3,TAV-AW000001,02a0b0000100,")) << rows[0];

  // Kind 2, from the same chip: the same identity. Another chip: the next.
  std::string kind2 = report("allwinner", chip(1));
  auto cut = [&](const std::string& piece, const std::string& with) {
    // The piece must occur in the report: find would otherwise give npos and replace would throw
    // std::out_of_range. A change to what report() writes therefore shows up here.
    kind2.replace(kind2.find(piece), piece.size(), with);
  };
  cut("\"manual\":\"0\"", "\"manual\":\"2\"");
  cut(",\"version\":\"3.1.0\"", "");
  cut(",\"swtime\":\"1766390400\"", "");
  EXPECT_EQ("{\"sn\":\"TAV-AW000001\",\"mac\":\"02a0b0000100\"}",
            open_frame(post(s.port(), frame(kind2, Service::key())).body, Service::key()));
  // Serial and address both move on by one, although this chip is of another platform: the two
  // platforms draw on the same sequence here.
  EXPECT_EQ("{\"sn\":\"TAV-AW000002\",\"mac\":\"02a0b0000101\"}",
            open_frame(post(s.port(), frame(report("am", chip(2), "TB-S905D"), Service::key())).body,
                       Service::key()));
  // The box now holds it: confirmed.
  post(s.port(), frame(report("allwinner", chip(1), "TB-H3", "TAV-AW000001", "02a0b0000100"), Service::key()));
  EXPECT_GE(s.wait_line("outcome=confirmed serial=TAV-AW000001 mac=02a0b0000100"), 0);
  EXPECT_GE(s.wait_line("exchange peer=127.0.0.1 platform=allwinner csid=" + chip(1) +
                        " model=TB-H3 outcome=assigned serial=TAV-AW000001 mac=02a0b0000100 ms="),
            0);
  // The export ends in requests, confirmed, revoked. Chip 1 sent its first report, the kind 2
  // report and the confirming one, hence 3 and 1; the comma after them opens the empty revoked
  // column.
  EXPECT_NE(std::string::npos, ledger_rows(s)[0].find(",3,1,")) << "three requests, confirmed";
  EXPECT_EQ(0, s.stop());
  EXPECT_GE(s.wait_line("provisiond: stopped"), 0);
}

// Each hostile request or peer is refused or timed out with a log line; the
// ledger records nothing and the service goes on answering.
TEST(provisiond, HostileRequestsAreRefusedWithALogLineAndRecordNothing) {
  Service s("request_timeout = 1");
  ASSERT_NE(0, s.port());
  // Written out byte by byte because a 16-character literal would bring a terminator and not fit
  // an array of 16.
  const unsigned char wrong_key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const std::string good = frame(report("allwinner", chip(1)), Service::key());
  // The length at the front of the frame stays as it was, so it now promises 16 bytes more than
  // the body holds.
  std::string truncated = good.substr(0, good.size() - 16);
  std::string head_only = "POST /systemcms/api/modify HTTP/1.1\r\nHost: x\r\nContent-Length: 130\r\n\r\n";
  // Sizes are chosen around the 514-byte limit on a body. The frame case has a two-byte length,
  // 0x0210 = 528, and so 530 bytes in all. The chunked case sends 0x200 + 0x10 = 528 bytes in
  // chunks that each fit, so only a running total can catch it.
  const struct {
    const char* name;
    std::string request;  // whole HTTP request, or a body for post()
    // True sends the request as it stands through http_raw; false lets post() wrap it as the body
    // of a proper request.
    bool raw;
    // 0 stands for a connection closed without an answer, as HttpReply has it.
    int status;
    const char* log;
    bool sealed;  // the answer is a sealed refusal
  } cases[] = {
      {"wrong key", frame(report("allwinner", chip(1)), wrong_key), false, 400, "outcome=not-a-report", true},
      {"frame longer than the body", truncated, false, 400, "outcome=not-framed", true},
      {"bytes after the frame", good + "xx", false, 400, "outcome=not-framed", true},
      {"empty body", "", false, 400, "outcome=not-framed", true},
      {"a frame of 528 bytes", std::string("\x02\x10", 2) + std::string(528, 'a'), false, 413, "outcome=too-large", true},
      {"a length over 514", "POST /systemcms/api/modify HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       true, 413, "outcome=too-large", true},
      {"chunks past 514", "POST /systemcms/api/modify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "200\r\n" + std::string(512, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n",
       true, 413, "outcome=too-large", true},
      {"not a report", frame("{\"customer\":\"Pell\",\"hello\":\"world\"}", Service::key()), false, 400,
       "outcome=not-a-report", true},
      {"another path", "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, 404,
       "outcome=not-found method=GET path=/index.html", false},
      // A whole report to another path is answered there, never booked.
      {"a report to another path",
       "POST /systemcms/api/other HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(good.size()) + "\r\n\r\n" + good,
       true, 404, "outcome=not-found method=POST path=/systemcms/api/other", false},
      {"GET of the path", "GET /systemcms/api/modify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, 405,
       "outcome=not-found method=GET", false},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", true, 0, "outcome=no-request", false},
      {"a body that never ends", head_only + "\x00\x80", true, 0, "outcome=timed-out", false},
      {"a head that never ends", "POST /systemcms/api/modify HTTP/1.1\r\nHost:", true, 0, "outcome=no-request", false},
      {"nothing at all", "", true, 0, "outcome=no-request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request goes out, so that a line left by an earlier case with the same
    // outcome cannot satisfy this one.
    const std::size_t from = s.lines().size();
    const HttpReply r = c.raw ? http_raw(s.port(), c.request) : post(s.port(), c.request);
    EXPECT_EQ(c.status, r.status);
    if (c.sealed) {
      const std::string text = open_frame(r.body, Service::key());
      // open_frame gives an empty text for a reply that is not sealed under the key; find then
      // returns npos, so this also proves the sealing.
      EXPECT_EQ(0u, text.find("{\"error\":")) << text;
    }
    if (*c.log != '\0') {
      EXPECT_GE(s.wait_line(c.log, from), 0) << "no log line " << c.log;
    }
  }
  // A sealed refusal carries neither "sn", "mac" nor "status": the box says "ng".
  const std::string refusal = open_frame(post(s.port(), truncated).body, Service::key());
  EXPECT_EQ("{\"error\":\"not-framed\"}", refusal);
  EXPECT_TRUE(ledger_rows(s).empty());
  // These requests never named a readable device, so they leave no entry among the refusals
  // either, unlike the unreadable identifiers in the next test.
  EXPECT_EQ("", s.ctl({"refusals"}).out);
  // Still serving.
  EXPECT_EQ(200, post(s.port(), good).status);
}

TEST(provisiond, UnreadableChipIdentifierIsRefusedAndRecorded) {
  Service s;
  const struct {
    std::string csid;
    const char* why;
  } cases[] = {
      {"", "csid"},
      {"8c0a41d2e5f60718", "csid"},                        // 16 digits: allwinner's have 32
      {"00000000000000000000000000000000", "csid"},        // an unread fuse block
      {"8c0a41d2e5f60718zz0a41d2e5f60718", "csid"},
  };
  for (const auto& c : cases) {
    const HttpReply r = post(s.port(), frame(report("allwinner", c.csid), Service::key()));
    EXPECT_EQ(422, r.status) << c.csid;
    const std::string text = open_frame(r.body, Service::key());
    EXPECT_EQ(0u, text.find("{\"error\":")) << text;
  }
  // Here the identifier is good and the platform alone is the reason for the refusal.
  EXPECT_EQ(422, post(s.port(), frame(report("rockchip", chip(1)), Service::key())).status);
  EXPECT_TRUE(ledger_rows(s).empty());
  const ToolRun refusals = s.ctl({"refusals"});
  std::size_t n = 0;
  // Counts newlines, one per refusal; ++at steps past the one just found, or find would return it
  // for ever. Four bad identifiers and the unknown platform make 5.
  for (std::size_t at = 0; (at = refusals.out.find('\n', at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(5u, n) << refusals.out;
  EXPECT_NE(std::string::npos, refusals.out.find("platform rockchip")) << refusals.out;
}

// One exchange on a connection that stays open (HTTP/1.1 keeps it): once
// the answer is in, the service counts the connection as open.
bool exchange_and_hold(int fd, const std::string& body) {
  // No "Connection: close" is sent, so the service keeps the connection after answering.
  const std::string request = "POST /systemcms/api/modify HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (stb::send_fully(fd, request.data(), request.size()) < 0) return false;
  std::string got;
  char buf[1024];
  const uint64_t deadline = stb::monotonic_ms() + 20000;
  for (;;) {
    const std::size_t head = got.find("\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    // The end of the answer has to be worked out from its length, as the connection stays open and
    // no end of stream comes. The 16 is the length of "Content-Length: "; with the blank line at
    // 80 and a length of 66, the answer is whole at 80 + 4 + 66 = 150 bytes.
    if (head != std::string::npos && length_at != std::string::npos &&
        got.size() >= head + 4 + std::strtoul(got.c_str() + length_at + 16, nullptr, 10)) {
      return got.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    const uint64_t now = stb::monotonic_ms();
    if (now >= deadline || stb::wait_ready(fd, POLLIN, static_cast<int>(deadline - now)) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(provisiond, TooManyConnectionsAreRefusedAndLogged) {
  // With two workers and three held connections, the third exchange succeeds only if an idle
  // connection does not occupy a worker.
  Service s("workers = 2\nmax_connections = 3\nrequest_timeout = 60");
  std::vector<stb::unique_fd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_to(s.port()));
    ASSERT_TRUE(held.back());
    // A finished exchange is needed, not just a connect: the kernel completes a connect before the
    // service accepts it, so the count could still be short when the fourth arrives.
    ASSERT_TRUE(exchange_and_hold(held.back().get(), frame(report("allwinner", chip(i)), Service::key())));
  }
  stb::unique_fd extra = connect_to(s.port());
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_by_peer(extra.get(), 20000));
  EXPECT_GE(s.wait_line("outcome=refused why=\"3 connections open (max_connections 3)\""), 0);
  // Once the service has seen the three close, it takes connections again;
  // until then each attempt is refused with its own line.
  held.clear();
  int status = 0;
  const uint64_t deadline = stb::monotonic_ms() + 20000;
  while (stb::monotonic_ms() < deadline) {
    const std::size_t from = s.lines().size();
    status = post(s.port(), frame(report("allwinner", chip(1)), Service::key())).status;
    // Tries again only when there was no answer and a refusal was logged. Any status ends the
    // loop, and so does silence without a refusal line, which then fails the check below.
    if (status != 0 || s.wait_line("outcome=refused", from) < 0) break;
  }
  EXPECT_EQ(200, status);
}

TEST(provisiond, EmptyingPoolWarnsThenRefusesWhileKnownChipsStillGetTheirs) {
  // The range includes both ends, so it holds three addresses. After the first chip two are left,
  // which is not below 2; after the second one is left, and the warning comes.
  Service s("", "[pool line]\nrange = 02a0b0000100-02a0b0000102\nwarn_below = 2\n");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(200, post(s.port(), frame(report("allwinner", chip(i)), Service::key())).status);
  EXPECT_GE(s.wait_line("warning pool line has 1 addresses left (warn_below 2)"), 0);
  const HttpReply empty = post(s.port(), frame(report("allwinner", chip(4)), Service::key()));
  EXPECT_EQ(503, empty.status);
  EXPECT_EQ("{\"error\":\"pool line has no address left\"}", open_frame(empty.body, Service::key()));
  EXPECT_GE(s.wait_line("outcome=pool-empty why=\"pool line has no address left\""), 0);
  // Chip 2 already has its identity, so answering it takes no address from the empty pool.
  EXPECT_EQ("{\"sn\":\"TAV-AW000002\",\"mac\":\"02a0b0000101\"}",
            open_frame(post(s.port(), frame(report("allwinner", chip(2)), Service::key())).body, Service::key()));

  const ToolRun pools = s.ctl({"pools"});
  EXPECT_NE(std::string::npos, pools.out.find("pool    line                        3          3          0        0            0  (below warn_below)"))
      << pools.out;
  const HttpReply metrics = http_raw(s.metrics_port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(200, metrics.status);
  // Three new chips, one repeat and one refusal add up to the 5 timed exchanges. The newline in
  // each text pins the whole value, so 3 cannot match 31.
  for (const char* line : {"provisiond_exchanges_total{outcome=\"assigned\"} 3\n",
                           "provisiond_exchanges_total{outcome=\"repeated\"} 1\n",
                           "provisiond_exchanges_total{outcome=\"pool-empty\"} 1\n",
                           "provisiond_identities{pool=\"line\",state=\"free\"} 0\n",
                           "provisiond_exchange_seconds_count 5\n", "provisiond_ledger_up 1\n"}) {
    EXPECT_NE(std::string::npos, metrics.body.find(line)) << line << metrics.body;
  }
}

// The operator revokes a scrapped board: its address stays booked and its
// next request gets a new identity.
TEST(provisionctl, LookupRevokeAndExport) {
  Service s;
  post(s.port(), frame(report("allwinner", chip(1)), Service::key()));
  post(s.port(), frame(report("allwinner", chip(2)), Service::key()));
  // The address is given in capitals with colons, while the ledger holds it in plain lower case:
  // lookup has to accept both spellings.
  const ToolRun by_mac = s.ctl({"lookup", "--mac", "02:A0:B0:00:01:01"});
  EXPECT_EQ(0, by_mac.status);
  EXPECT_EQ(0u, by_mac.out.find("chip " + chip(2) + " (allwinner), model TB-H3\n  serial TAV-AW000002, MAC 02a0b0000101\n"))
      << by_mac.out;
  EXPECT_EQ(0, s.ctl({"lookup", "--serial", "TAV-AW000001"}).status);
  // Exit status 1 means a well-formed call that found nothing; 2 is kept for wrong calls, as the
  // next test checks.
  EXPECT_EQ(1, s.ctl({"lookup", "--serial", "TAV-AW000099"}).status);

  const ToolRun revoke = s.ctl({"revoke", "--csid", chip(1), "--reason", "board scrapped"});
  EXPECT_EQ(0, revoke.status) << revoke.err;
  EXPECT_NE(std::string::npos, revoke.out.find("board scrapped (MAC address quarantined)")) << revoke.out;
  // The chip has no live identity left, so a second revoke finds nothing to do.
  EXPECT_EQ(1, s.ctl({"revoke", "--csid", chip(1)}).status);
  // The new identity takes the next free address, ending in 102: 100 stays quarantined and 101
  // belongs to chip 2.
  EXPECT_EQ("{\"sn\":\"TAV-AW000003\",\"mac\":\"02a0b0000102\"}",
            open_frame(post(s.port(), frame(report("allwinner", chip(1)), Service::key())).body, Service::key()));

  const ToolRun csv = s.ctl({"export"});
  EXPECT_EQ(0u, csv.out.find("csid,platform,model,serial,mac,first_request,last_request,requests,confirmed,revoked\n"));
  const std::vector<std::string> rows = ledger_rows(s);
  // Chip 1 has two rows, the revoked one first and the live one last, with chip 2 between them.
  // Revoked is the last column, so a row that ends in a comma is still live.
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(0u, rows[0].find(chip(1) + ",allwinner,TB-H3,TAV-AW000001,02a0b0000100,20")) << rows[0];
  EXPECT_NE(',', rows[0].back()) << "the revoked row has its time";
  EXPECT_EQ(',', rows[2].back()) << "the live row has none";
}

TEST(provisionctl, WrongCallsAreRefusedWithExitTwo) {
  Service s;
  // Covers a missing or unknown command, two selectors at once, a MAC address of 10 digits, an
  // option without its value, an empty identifier and surplus arguments.
  const std::vector<std::vector<std::string>> calls = {
      {},
      {"frobnicate"},
      {"lookup"},
      {"lookup", "--csid", "a", "--mac", "02a0b0000100"},
      {"lookup", "--mac", "02a0b00001"},
      {"lookup", "--csid"},
      {"revoke"},
      {"revoke", "--csid", ""},
      {"pools", "extra"},
      {"export", "a.csv", "b.csv"},
      {"init", "--csid", "x"},
  };
  for (const auto& args : calls) {
    const ToolRun r = s.ctl(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(2, r.status) << shown;
    EXPECT_EQ(0u, r.err.find("provisionctl: ")) << shown << r.err;
    EXPECT_NE(std::string::npos, r.err.find("usage: provisionctl")) << shown;
  }
  EXPECT_EQ(0, run_program({FACTORY_PROVISIONCTL, "--help"}).status);
  EXPECT_EQ(2, run_program({FACTORY_PROVISIOND}).status);
  EXPECT_EQ(2, run_program({FACTORY_PROVISIOND, "--config"}).status);
  // The configuration is valid and only the extra option is wrong. run_program waits for the
  // program to end, so a daemon that accepted the call would hold up the test here.
  EXPECT_EQ(2, run_program({FACTORY_PROVISIOND, "--config", s.config(), "--port", "1"}).status);
  EXPECT_TRUE(ledger_rows(s).empty());
}

}  // namespace
}  // namespace stb::factory::testing
