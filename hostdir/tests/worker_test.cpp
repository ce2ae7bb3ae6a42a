// The refresh worker against real bootstrap servers on loopback (addresses
// 127.0.12.x). The directory's state only goes forward, so each test runs
// in a child process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "body_codec.h"
#include "hostdir_testing.h"
#include "loopback_server.h"
#include <hostdir/qvcsvc_net.h>
#include "stb/testing/sandbox.h"

namespace {

using hostdir::testing::entry;
using hostdir::testing::hosts_of;
using hostdir::testing::LoopbackServer;
using hostdir::testing::record;
using hostdir::testing::start_with;
using hostdir::testing::threads_named;

// A worker that never finishes asks its hosts for as long as the process
// lives; the child ends itself (SIGALRM) well before the suite's time-out so
// such a fault fails the test instead of hanging it.
constexpr unsigned kChildLimitS = 60;

template <typename Body>
void in_child(Body body) {
  hostdir::testing::in_child([&body] {
    ::alarm(kChildLimitS);
    body();
  });
}

constexpr const char* kStore = "/data/data/com.example.quorel/csvc.dat";

std::string body_of(const std::string& json) {
  std::string error;
  const std::string body = hostdir::tools::encode_body(json, &error);
  EXPECT_FALSE(body.empty()) << error;
  return body;
}

std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A bootstrap server that answers every request with `response`.
LoopbackServer::Handler answer(std::string response) {
  return [response](LoopbackServer& s, int fd, int) {
    s.read_request(fd);
    LoopbackServer::send_text(fd, response);
  };
}

// A bootstrap server that takes the request and hangs up.
void hang_up(LoopbackServer& s, int fd, int) { s.read_request(fd); }

// A bootstrap server that could not listen (its address taken by another
// run) would leave the worker asking forever: the child ends at once, its
// failure already reported.
void require_servers() {
  if (!::testing::Test::HasFailure()) return;
  std::fflush(nullptr);
  std::_Exit(1);
}

// The directory as qvcsvc_init configures it, with `records` in its table;
// the test's servers are up by now.
void start(std::initializer_list<HostRecord> records) {
  require_servers();
  start_with({5, 11, 12, 13, 15, 21}, records);
}

// The hosts of a type as "host:port" in query order, with the working host
// marked by a leading '*'.
std::vector<std::string> query(ServiceType type) {
  HostEntry* list = nullptr;
  const int32_t n = qvcsvc_get(type, &list);
  std::vector<std::string> out = hosts_of(list, n);
  hostdir::TableLock lock;
  for (uint32_t i = 0; n > 0 && i < gs_qvcsvc_hosts.slot_count; ++i) {
    const HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (hostdir::type_of(r) == type && hostdir::has(r.bits, CSVC_F_WORK))
      for (auto& h : out)
        if (h == std::string(r.host) + ":" + std::to_string(hostdir::port_of(r))) h = "*" + h;
  }
  if (n > 0) std::free(list);
  return out;
}

// The host texts of the store file's entries, in stored order, as
// "host:flags-byte-3".
std::vector<std::string> stored(const stb::testing::Sandbox& box) {
  std::string file = box.read_file(kStore);
  std::vector<std::string> out;
  if (file.size() < 8) return out;
  const uint32_t raw = static_cast<uint8_t>(file[2]) << 8 | static_cast<uint8_t>(file[3]);
  std::string data = file.substr(8);
  if (data.size() < raw) return out;
  qvcsvc_nvm_crypt(data.data(), data.data(), raw / 16 * 16, 0);
  for (size_t at = 0; at + 5 <= raw;) {
    const std::string host(data.c_str() + at + 4);
    char flags[8];
    std::snprintf(flags, sizeof flags, "%02x", static_cast<uint8_t>(data[at + 3]) & 0x7C);
    out.push_back(host + ":" + flags);
    at += host.size() + 5;
  }
  return out;
}

const uint32_t kStoredSelf = CSVC_INUSE | CSVC_F_NVM;

TEST(worker, CyclesOverFailingHostsWithPauseThenRefreshes) {
  in_child([] {
    stb::testing::Sandbox box;
    box.make_dirs("/data/data/com.example.quorel");
    const std::string good = http_ok(body_of(R"({"update_at":"1","self":[
        {"addr":"127.0.12.2","port":80,"type":"http","status":true},
        {"addr":"127.0.12.3","port":80,"type":"http","status":true}],
        "fw_delta":[{"addr":"new.example","port":80,"status":true},
                    {"addr":"Chosen-Listed.example","port":80,"status":true}]})"));
    LoopbackServer a("127.0.12.1", hang_up, 2);
    LoopbackServer b("127.0.12.2", [good](LoopbackServer& s, int fd, int index) {
      s.read_request(fd);
      // The first answer decodes to nothing: a failed attempt like a hang-up.
      LoopbackServer::send_text(fd, index == 0 ? http_ok(std::string(64, '7')) : good);
    }, 2);
    start({record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.1"),
           record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.2"),
           record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_USR, "chosen.example"),
           record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_USR, "chosen-listed.example"),
           record(11, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_DEFAULT, "default.example")});

    EXPECT_EQ(0, qvcsvc_download());

    const std::vector<uint32_t> ta = a.accept_times(), tb = b.accept_times();
    ASSERT_EQ(2u, ta.size());
    ASSERT_EQ(2u, tb.size());
    EXPECT_LT(tb[0] - ta[0], 1000u) << "the second host is asked right after the first";
    EXPECT_GE(ta[1] - tb[0], 10000u) << "a full cycle is followed by the pause";
    EXPECT_LT(ta[1] - tb[0], 12000u);
    EXPECT_LT(tb[1] - ta[1], 1000u);

    // Only what the answer confirmed is left; the answering server works.
    EXPECT_EQ((std::vector<std::string>{"*127.0.12.2:80", "127.0.12.3:80"}), query(1));
    EXPECT_EQ((std::vector<std::string>{"new.example:80", "chosen-listed.example:80"}), query(5));
    HostEntry usr{};
    EXPECT_EQ(0, qvcsvc_get_usr_cfg(5, &usr));
    EXPECT_EQ(std::vector<std::string>{}, query(11));
    // The store holds the self hosts, the working one first (0x40), none of
    // them marked downloaded (0x20) but all stored (0x10).
    EXPECT_EQ((std::vector<std::string>{"127.0.12.2:50", "127.0.12.3:10"}), stored(box));
  });
}

TEST(worker, AnswerNotListingItsServerLeavesNoWorkingSelfHost) {
  in_child([] {
    stb::testing::Sandbox box;
    box.make_dirs("/data/data/com.example.quorel");
    LoopbackServer a("127.0.12.10", answer(http_ok(body_of(R"({"update_at":"1",
        "self":[{"addr":"127.0.12.11","port":80,"status":true}],
        "tv_kilo":[{"addr":"k.example","port":554,"type":"udp","status":true}]})"))));
    start({record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.10")});
    EXPECT_EQ(0, qvcsvc_download());
    EXPECT_EQ(1, a.accepted());
    EXPECT_EQ((std::vector<std::string>{"127.0.12.11:80"}), query(1));
    EXPECT_EQ((std::vector<std::string>{"k.example:554"}), query(12));
    EXPECT_EQ((std::vector<std::string>{"127.0.12.11:10"}), stored(box));
  });
}

TEST(worker, EndsAtOnceWithoutSelfHostOrBeforeStart) {
  in_child([] {
    EXPECT_EQ(-1, qvcsvc_download());
    stb::testing::Sandbox box;
    start({record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "a.example")});
    EXPECT_EQ(1, qvcsvc_download());
    EXPECT_EQ(nullptr, qvcsvc_thread(nullptr));
    EXPECT_EQ((std::vector<std::string>{"a.example:80"}), query(5));
  });
}

TEST(worker, BadAnswersLeaveTableAndStoreAsTheyWere) {
  in_child([] {
    stb::testing::Sandbox box;
    box.make_dirs("/data/data/com.example.quorel");
    const std::string good_body = body_of(R"({"update_at":"1",
        "self":[{"addr":"127.0.12.25","port":80,"status":true}]})");
    LoopbackServer garbage("127.0.12.20", answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, '\xff')));
    LoopbackServer oversized("127.0.12.21",
                             answer("HTTP/1.1 200 OK\r\nContent-Length: 18433\r\n\r\n" + good_body));
    LoopbackServer stalled("127.0.12.22", [good_body](LoopbackServer& s, int fd, int) {
      s.read_request(fd);
      LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(good_body.size()) + "\r\n\r\n" +
                                        good_body.substr(0, good_body.size() / 2));
      s.pause(9000);
    });
    LoopbackServer tiny("127.0.12.23", answer(http_ok("0a1b2c")));
    LoopbackServer not_hex("127.0.12.24", answer(http_ok(std::string(18432, 'g'))));

    std::vector<std::string> before_table, after_table, before_store, after_store;
    std::string before_file, after_file;
    LoopbackServer good("127.0.12.25", [&](LoopbackServer& s, int fd, int) {
      s.read_request(fd);
      // Every bad answer has been seen by now.
      after_table = query(1);
      after_file = box.read_file(kStore);
      LoopbackServer::send_text(fd, http_ok(good_body));
    });
    start({record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.20"),
           record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.21"),
           record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.22"),
           record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.23"),
           record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.24"),
           record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.25")});
    {
      hostdir::TableLock lock;
      qvcsvc_save();
    }
    before_table = query(1);
    before_file = box.read_file(kStore);
    ASSERT_FALSE(before_file.empty());

    EXPECT_EQ(0, qvcsvc_download());
    EXPECT_EQ(1, garbage.accepted());
    EXPECT_EQ(1, oversized.accepted());
    EXPECT_EQ(1, stalled.accepted());
    EXPECT_EQ(1, tiny.accepted());
    EXPECT_EQ(1, not_hex.accepted());
    EXPECT_EQ(before_table, after_table);
    EXPECT_TRUE(before_file == after_file);
    EXPECT_EQ((std::vector<std::string>{"*127.0.12.25:80"}), query(1));
  });
}

TEST(worker, QueriesNeverSeeAHalfAppliedAnswer) {
  in_child([] {
    stb::testing::Sandbox box;
    box.make_dirs("/data/data/com.example.quorel");
    std::string json = R"({"update_at":"1","self":[{"addr":"127.0.12.30","port":80,"status":true}],"fw_delta":[)";
    std::vector<std::string> fresh;
    for (int i = 0; i < 40; ++i) {
      json += std::string(i ? "," : "") + R"({"addr":"n)" + std::to_string(i) + R"(.example","port":80,"status":true})";
      fresh.push_back("n" + std::to_string(i) + ".example:80");
    }
    json += "]}";
    LoopbackServer server("127.0.12.30", answer(http_ok(body_of(json))));
    start({record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.30"),
           record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "old.example")});

    // What a query may see: before, after the apply, after the prune.
    std::vector<std::string> applied = fresh;
    applied.push_back("old.example:80");
    const std::vector<std::vector<std::string>> allowed = {{"old.example:80"}, applied, fresh};

    std::atomic<bool> done{false};
    std::atomic<int> seen_bad{0}, queries{0};
    // The worker starts once the reader has queried: on a busy machine it
    // could otherwise be done before the reader ran at all.
    std::promise<void> first_query;
    std::future<void> reader_running = first_query.get_future();
    std::thread reader([&] {
      while (!done.load()) {
        HostEntry* list = nullptr;
        const int32_t n = qvcsvc_get(5, &list);
        const std::vector<std::string> got = hosts_of(list, n);
        if (n > 0) std::free(list);
        bool ok = false;
        for (const auto& a : allowed) ok = ok || got == a;
        if (!ok) ++seen_bad;
        if (++queries == 1) first_query.set_value();
      }
    });
    reader_running.wait();
    pthread_t worker;
    ASSERT_EQ(0, pthread_create(&worker, nullptr, qvcsvc_thread, nullptr));
    ASSERT_EQ(0, pthread_join(worker, nullptr));
    done = true;
    reader.join();
    EXPECT_EQ(0, seen_bad.load());
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(fresh, query(5));
  });
}

TEST(worker, InitStartsTheWorker) {
  in_child([] {
    stb::testing::Sandbox box;
    box.make_dirs("/data/data/com.example.quorel");
    // A store from an earlier run names the bootstrap server.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      start({record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.40")});
      hostdir::TableLock lock;
      std::_Exit(qvcsvc_save() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    LoopbackServer server("127.0.12.40", answer(http_ok(body_of(R"({"update_at":"1",
        "self":[{"addr":"127.0.12.40","port":80,"status":true}],
        "app_tango":[{"addr":"t.example","port":443,"type":"https","status":true}]})"))));
    require_servers();
    ASSERT_EQ(0, qvcsvc_init());
    // The refresh runs in the background; bounded wait for its result.
    for (int i = 0; i < 100 && query(21).empty(); ++i) qvcsvc_task_sleep_ms(50);
    EXPECT_EQ((std::vector<std::string>{"t.example:443"}), query(21));
    for (int i = 0; i < 100 && query(1) != std::vector<std::string>{"*127.0.12.40:80"}; ++i)
      qvcsvc_task_sleep_ms(50);
    EXPECT_EQ((std::vector<std::string>{"*127.0.12.40:80"}), query(1));
    EXPECT_EQ(1, server.accepted());
    // The worker writes the store after it marked the working host: the
    // sandbox may go only once the worker has ended.
    for (int i = 0; i < 200 && threads_named("qvcsvc_refresh") > 0; ++i) qvcsvc_task_sleep_ms(50);
    EXPECT_EQ(0, threads_named("qvcsvc_refresh"));
  });
}

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

TEST(worker, PauseHoldsItsLengthThroughASignalStorm) {
  in_child([] {
    stb::testing::Sandbox box;
    box.make_dirs("/data/data/com.example.quorel");
    // The storm's signal reaches only this thread, the worker's: the
    // server's thread starts with it blocked.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr));
    // The first request fails and ends the cycle; the one after the pause
    // is answered, so the worker ends.
    const std::string good = http_ok(body_of(R"({"update_at":"1",
        "self":[{"addr":"127.0.12.50","port":80,"status":true}]})"));
    LoopbackServer server("127.0.12.50", [good](LoopbackServer& s, int fd, int index) {
      s.read_request(fd);
      if (index > 0) LoopbackServer::send_text(fd, good);
    }, 2);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr));
    start({record(1, 80, CSVC_PROTO_HTTP, kStoredSelf, "127.0.12.50")});

    // Without SA_RESTART every signal ends the sleep it lands in.
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, nullptr));
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    timer_t timer;
    ASSERT_EQ(0, ::timer_create(CLOCK_MONOTONIC, &ev, &timer));
    const itimerspec every_ms{{0, 1000000}, {0, 1000000}};
    ASSERT_EQ(0, ::timer_settime(timer, 0, &every_ms, nullptr));

    EXPECT_EQ(0, qvcsvc_download());
    ::timer_delete(timer);

    const std::vector<uint32_t> t = server.accept_times();
    ASSERT_EQ(2u, t.size());
    EXPECT_GE(t[1] - t[0], 10000u) << "the pause after the failed cycle ran its whole length";
    EXPECT_LT(t[1] - t[0], 12000u);
    // Under ThreadSanitizer handlers run late and coalesce: only "some".
    EXPECT_GT(g_signals, 0) << "the storm reached the worker";
  });
}

}  // namespace
