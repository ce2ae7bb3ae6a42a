// Lifecycle, the query order and the setters of the exported API. Every
// test that starts the directory does so in a child process.
#include "hostdir_testing.h"
#include <stb/testing/process_probes.h>

#include <stb/testing/sandbox.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace hostdir;
using hostdir::testing::entries_of;
using hostdir::testing::entry;
using hostdir::testing::hosts_of;
using hostdir::testing::in_child;
using hostdir::testing::record;
using hostdir::testing::start_with;
using hostdir::testing::thread_count;
using hostdir::testing::threads_named;

namespace {

// Frees what qvcsvc_get hands out.
struct Result {
  HostEntry* e = nullptr;
  ~Result() { std::free(e); }
};

}  // namespace

// Steps through states 0, 1 and 2: qvcsvc_enable works in state 1 alone, while the queries and
// setters answer -1 until state 2.
TEST(api, RefusalsBeforeAndAfterStart) {
  stb::testing::Sandbox box;
  in_child([] {
    HostEntry e = entry(2, 80, "h");
    HostEntry* out = nullptr;
    EXPECT_EQ(-1, qvcsvc_enable(5, 1));  // before qvcsvc_init_1
    EXPECT_EQ(0, qvcsvc_init_2());       // outside state 1: nothing
    EXPECT_EQ(0, gs_qvcsvc_state);
    ASSERT_EQ(0, qvcsvc_init_1());
    EXPECT_EQ(1, gs_qvcsvc_state);
    EXPECT_EQ(-1, qvcsvc_get(1, &out));
    EXPECT_EQ(-1, qvcsvc_set_work(1, &e));
    EXPECT_EQ(-1, qvcsvc_get_usr_cfg(1, &e));
    EXPECT_EQ(-1, qvcsvc_set_usr_cfg(1, &e));
    // Type 1 cannot be switched off (-2), and 23 lies just past the last type, 22 (-3).
    EXPECT_EQ(-2, qvcsvc_enable(1, 0));
    EXPECT_EQ(-3, qvcsvc_enable(23, 1));
    ASSERT_EQ(0, qvcsvc_init_2());
    EXPECT_EQ(2, gs_qvcsvc_state);
    EXPECT_EQ(-1, qvcsvc_enable(5, 1));
    // Once the directory is ready, a bad argument gives -2, so -1 keeps meaning a call in the
    // wrong state.
    EXPECT_EQ(-2, qvcsvc_get(0, &out));
    EXPECT_EQ(-2, qvcsvc_get(23, &out));
    EXPECT_EQ(-2, qvcsvc_get(1, nullptr));
    EXPECT_EQ(-2, qvcsvc_get_usr_cfg(23, &e));
    EXPECT_EQ(-2, qvcsvc_get_usr_cfg(1, nullptr));
    EXPECT_EQ(nullptr, out);
  });
}

TEST(api, EnableAllAndNone) {
  in_child([] {
    ASSERT_EQ(0, qvcsvc_init_1());
    EXPECT_EQ(1, gs_qvcsvc_enabled[1]);
    EXPECT_EQ(1, gs_qvcsvc_order[0]);
    // Type 0 addresses types 2 to 22 as a group. Type t takes index t of the order array, while
    // type 1 holds index 0, so order[1] stays 0.
    ASSERT_EQ(0, qvcsvc_enable(0, 1));
    for (int t = 2; t <= 22; ++t) {
      EXPECT_EQ(1, gs_qvcsvc_enabled[t]) << t;
      EXPECT_EQ(t, gs_qvcsvc_order[t]) << t;
    }
    ASSERT_EQ(0, qvcsvc_enable(0, 0));
    for (int t = 2; t <= 22; ++t) {
      EXPECT_EQ(0, gs_qvcsvc_enabled[t]) << t;
      EXPECT_EQ(0, gs_qvcsvc_order[t]) << t;
    }
    EXPECT_EQ(1, gs_qvcsvc_enabled[1]);
    EXPECT_EQ(0, gs_qvcsvc_enabled[0]);
    EXPECT_EQ(0, gs_qvcsvc_order[1]);
    ASSERT_EQ(0, qvcsvc_enable(13, 7));
    EXPECT_EQ(1, gs_qvcsvc_enabled[13]);
    EXPECT_EQ(13, gs_qvcsvc_order[13]);
  });
}

TEST(api, InitServesItsTypesAndASecondStartChangesNothing) {
  stb::testing::Sandbox box;
  in_child([] {
    // qvcsvc_init starts the refresh worker, which asks the built-in
    // bootstrap server: a network namespace of its own (loopback down)
    // keeps it from reaching anything. Where that is refused, its requests
    // still stay on loopback.
    (void)::unshare(CLONE_NEWNET);
    ASSERT_EQ(0, qvcsvc_init());
    const int threads = thread_count();
    EXPECT_GE(threads, 2) << "no refresh worker";
    EXPECT_EQ(2, gs_qvcsvc_state);
    // Type 1 plus the six types that start_served enables; that helper mirrors qvcsvc_init, so a
    // change to the served types touches both lists.
    const int served[] = {1, 5, 11, 12, 13, 15, 21};
    for (int t = 0; t <= 22; ++t) {
      const bool on = std::find(std::begin(served), std::end(served), t) != std::end(served);
      EXPECT_EQ(on ? 1 : 0, gs_qvcsvc_enabled[t]) << t;
      if (t >= 2) {
        EXPECT_EQ(on ? t : 0, gs_qvcsvc_order[t]) << t;
      }
    }
    EXPECT_EQ(1, gs_qvcsvc_order[0]);
    EXPECT_EQ(0, gs_qvcsvc_order[1]);
    HostTable before{};
    {
      TableLock lock;  // the worker is running
      // This record and the checksum 0x1234 below are marks: a repeated start that loaded the
      // table again or reset the checksum would lose them.
      const HostRecord mine = record(11, 8000, 2, CSVC_INUSE | CSVC_F_NVM, "kept.example");
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &mine));
      before = gs_qvcsvc_hosts;
      gs_qvcsvc_crc = 0x1234;
    }
    // In state 2 the three start calls still give 0 but do nothing, unlike qvcsvc_enable, which
    // gives -1.
    EXPECT_EQ(0, qvcsvc_init());
    EXPECT_EQ(0, qvcsvc_init_1());
    EXPECT_EQ(0, qvcsvc_init_2());
    EXPECT_LE(thread_count(), threads) << "a second refresh worker";
    {
      TableLock lock;
      EXPECT_EQ(before.slots, gs_qvcsvc_hosts.slots);
      EXPECT_EQ(before.slot_count, gs_qvcsvc_hosts.slot_count);
      EXPECT_EQ(0x1234u, gs_qvcsvc_crc);
    }
    EXPECT_EQ(1, gs_qvcsvc_enabled[11]);
    Result r;
    ASSERT_EQ(1, qvcsvc_get(11, &r.e));
    EXPECT_STREQ("kept.example", r.e[0].host);
  });
}

// The answer is built by flag, in the order WORK, DOWNLOAD, NVM, DEFAULT, USR, and by slot within
// one flag. A record needs the type, CSVC_INUSE and at least one of these flags to appear.
TEST(api, GetOrdersByFlagThenSlot) {
  stb::testing::Sandbox box;
  in_child([] {
    start_with({5}, {
                        record(5, 1, 0, CSVC_INUSE | CSVC_F_USR, "usr"),
                        record(5, 2, 0, CSVC_INUSE | CSVC_F_NVM, "nvm-1"),
                        record(5, 3, 0, CSVC_INUSE, "no-flag"),
                        record(5, 4, 0, CSVC_INUSE | CSVC_F_DEFAULT, "default"),
                        record(5, 5, 0, CSVC_INUSE | CSVC_F_DOWNLOAD, "download"),
                        record(5, 6, 0, CSVC_F_WORK | CSVC_F_NVM, "not-live"),
                        record(6, 7, 0, CSVC_INUSE | CSVC_F_WORK, "other-type"),
                        record(5, 8, 3, CSVC_INUSE | CSVC_F_WORK | CSVC_F_NVM, "work"),
                        record(5, 9, 0, CSVC_INUSE | CSVC_F_NVM, "nvm-2"),
                    });
    Result r;
    const int32_t n = qvcsvc_get(5, &r.e);
    ASSERT_EQ(6, n);
    // Six of the nine records qualify. The one in slot 7 has both WORK and NVM but is listed once,
    // under the flag that ranks first.
    EXPECT_EQ((std::vector<std::string>{"work:8", "download:5", "nvm-1:2", "nvm-2:9", "default:4", "usr:1"}),
              hosts_of(r.e, n));
    EXPECT_EQ(3, r.e[0].protocol);
    EXPECT_EQ(0, r.e[0].reserved);

    // This address is not read through, it is only a mark: a result of 0 must leave the pointer
    // alone, so a caller has to set it to null before freeing it regardless of the result.
    HostEntry* untouched = reinterpret_cast<HostEntry*>(0x1);
    EXPECT_EQ(0, qvcsvc_get(7, &untouched));  // no entry at all
    EXPECT_EQ(reinterpret_cast<HostEntry*>(0x1), untouched);
    // Runs in state 2, where the start calls give 0 and the table is emptied again. The type list
    // has to be empty here, as qvcsvc_enable would give -1 and fail the helper.
    start_with({}, {});
    const HostRecord bare = record(9, 1, 0, CSVC_INUSE, "flagless");
    ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &bare));
    EXPECT_EQ(0, qvcsvc_get(9, &untouched));  // live, but none of the five flags
    EXPECT_EQ(reinterpret_cast<HostEntry*>(0x1), untouched);
  });
}

TEST(api, GetKeepsHighPortsUnsigned) {
  stb::testing::Sandbox box;
  in_child([] {
    // 65535 has all 16 bits set; passed through a signed 16-bit value it would come back as -1.
    start_with({}, {record(1, 65535, 4, CSVC_INUSE | CSVC_F_NVM, "edge")});
    Result r;
    ASSERT_EQ(1, qvcsvc_get(1, &r.e));
    EXPECT_EQ(65535, r.e[0].port);
    EXPECT_EQ(4, r.e[0].protocol);
  });
}

TEST(api, SetWorkMarksOneHostAndRefusesBadEntries) {
  stb::testing::Sandbox box;
  in_child([] {
    start_with({5}, {
                        record(5, 80, 2, CSVC_INUSE | CSVC_F_NVM | CSVC_F_WORK, "old"),
                        record(5, 80, 2, CSVC_F_DEFAULT, "Next.Example"),
                        record(5, 81, 2, CSVC_INUSE | CSVC_F_DEFAULT, "next.example"),
                    });
    const std::string h36(36, 'x');
    const HostEntry bad[] = {entry(5, 80, "next.example"), entry(2, 0, "next.example"), entry(2, 80, "")};
    for (const HostEntry& e : bad) EXPECT_EQ(-2, qvcsvc_set_work(5, &e));
    HostEntry too_long = entry(2, 80, "");
    std::memcpy(too_long.host, h36.data(), 36);
    EXPECT_EQ(-2, qvcsvc_set_work(5, &too_long));
    EXPECT_EQ(-2, qvcsvc_set_work(5, nullptr));
    HostEntry good = entry(0, 80, "NEXT.example");  // protocol takes no part
    EXPECT_EQ(-2, qvcsvc_set_work(0, &good));
    EXPECT_EQ(-2, qvcsvc_set_work(23, &good));
    EXPECT_EQ(1, qvcsvc_set_work(6, &good));  // not served
    EXPECT_TRUE(has(gs_qvcsvc_hosts.slots[0].bits, CSVC_F_WORK));

    EXPECT_EQ(0, qvcsvc_set_work(5, &good));
    Result r;
    const int32_t n = qvcsvc_get(5, &r.e);
    ASSERT_EQ(3, n);
    // The match ignores case but needs the same port, so slot 1 is chosen and not port 81. It was
    // not live and becomes so, which raises the count from 2 to 3; old loses the work flag and
    // ranks by its NVM flag.
    EXPECT_EQ((std::vector<std::string>{"Next.Example:80", "old:80", "next.example:81"}), hosts_of(r.e, n));
    EXPECT_EQ(2, r.e[0].protocol);

    // An unknown host gives 0 as well: it clears the mark without adding a record, which leaves no
    // working host for the type.
    const HostEntry absent = entry(2, 80, "absent");
    EXPECT_EQ(0, qvcsvc_set_work(5, &absent));
    for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
      EXPECT_FALSE(has(gs_qvcsvc_hosts.slots[i].bits, CSVC_F_WORK)) << i;
    }
    EXPECT_EQ(3u, entries_of(gs_qvcsvc_hosts).size());
  });
}

TEST(api, UserChoiceReplacesTheEarlierOne) {
  stb::testing::Sandbox box;
  in_child([] {
    start_with({12}, {record(12, 90, 0, CSVC_INUSE | CSVC_F_NVM, "stored")});
    HostEntry out = entry(0, 0, "");
    EXPECT_EQ(0, qvcsvc_get_usr_cfg(12, &out));
    const HostEntry first = entry(CSVC_PROTO_HTTP, 8080, "first.example");
    EXPECT_EQ(1, qvcsvc_set_usr_cfg(13, &first));
    EXPECT_EQ(-2, qvcsvc_set_usr_cfg(12, &out));
    ASSERT_EQ(0, qvcsvc_set_usr_cfg(12, &first));
    EXPECT_EQ((std::vector<std::string>{"12:stored:90", "12:first.example:8080"}), entries_of(gs_qvcsvc_hosts));
    // Unlike qvcsvc_set_work, this setter adds an unknown host, as a live record whose one other
    // flag is the user's.
    EXPECT_EQ(make_bits(12, 8080, 2, CSVC_INUSE | CSVC_F_USR), gs_qvcsvc_hosts.slots[1].bits);

    // A second choice erases the first (only the user's), and a stored host
    // chosen by the user keeps its other flags.
    const HostEntry stored = entry(CSVC_PROTO_FTP, 90, "STORED");
    ASSERT_EQ(0, qvcsvc_set_usr_cfg(12, &stored));
    EXPECT_EQ((std::vector<std::string>{"12:stored:90"}), entries_of(gs_qvcsvc_hosts));
    EXPECT_EQ(make_bits(12, 90, 0, CSVC_INUSE | CSVC_F_NVM | CSVC_F_USR), gs_qvcsvc_hosts.slots[0].bits);
    // Moving the choice away strips the user flag from stored but keeps the record, because its
    // NVM flag gives it another reason to exist.
    ASSERT_EQ(0, qvcsvc_set_usr_cfg(12, &first));
    EXPECT_EQ(make_bits(12, 90, 0, CSVC_INUSE | CSVC_F_NVM), gs_qvcsvc_hosts.slots[0].bits);

    // The 0xAB fill reveals which bytes the query writes: the 13 characters of first.example and
    // the terminator end at index 13, so index 20 still holds the fill.
    std::memset(&out, 0xAB, sizeof out);
    ASSERT_EQ(1, qvcsvc_get_usr_cfg(12, &out));
    EXPECT_EQ(2, out.protocol);
    EXPECT_EQ(8080, out.port);
    EXPECT_STREQ("first.example", out.host);
    EXPECT_EQ(0xAB, out.reserved);  // left as it was
    EXPECT_EQ(static_cast<char>(0xAB), out.host[20]);
  });
}

// Queries and setters from several threads at once: each call sees a whole
// table (run under ThreadSanitizer by the test command).
TEST(api, QueriesAndSettersFromSeveralThreads) {
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  in_child([] {
    start_with({11}, {
                         record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "boot-a"),
                         record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "boot-b"),
                         record(11, 80, 2, CSVC_INUSE | CSVC_F_DEFAULT, "tv-a"),
                         record(11, 80, 2, CSVC_INUSE | CSVC_F_DEFAULT, "tv-b"),
                     });
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([t, &bad] {
        const HostEntry boot[] = {entry(2, 80, "boot-a"), entry(2, 80, "boot-b")};
        const HostEntry user[] = {entry(2, 81, "usr-a"), entry(2, 81, "usr-b")};
        for (int i = 0; i < 100; ++i) {
          HostEntry* out = nullptr;
          // Even threads ask for type 1, odd ones for type 11. Both types keep two live records
          // that no setter here removes, so fewer than 2 would mean a table seen half changed.
          const int32_t n = qvcsvc_get(t % 2 == 0 ? 1 : 11, &out);
          if (n < 2) bad++;
          if (n > 0 && out[0].port != 80 && out[0].port != 81) bad++;
          std::free(out);
          if (qvcsvc_set_work(1, &boot[(i + t) % 2]) != 0) bad++;
          if (qvcsvc_set_usr_cfg(11, &user[(i + t) % 2]) != 0) bad++;
          HostEntry mine{};
          // This thread has already made a choice, so one must exist whatever the others do;
          // replacing a choice has to erase the earlier and add the new in one locked step, or
          // this query could find none.
          if (qvcsvc_get_usr_cfg(11, &mine) != 1) bad++;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, bad.load());
    // Exactly one working self host and one user's choice remain.
    int work = 0, usr = 0;
    for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
      const HostRecord& r = gs_qvcsvc_hosts.slots[i];
      if (type_of(r) == 1 && has(r.bits, CSVC_F_WORK)) ++work;
      if (type_of(r) == 11 && has(r.bits, CSVC_F_USR)) ++usr;
    }
    EXPECT_EQ(1, work);
    EXPECT_EQ(1, usr);
  });
}

TEST(api, ClockAndSleep) {
  // Unsigned subtraction stays right when the clock wraps between the readings: from 0xFFFFFFF0 to
  // 4 it gives 20.
  const uint32_t t0 = qvcsvc_get_time_ms();
  EXPECT_EQ(0, qvcsvc_task_sleep_ms(20));
  const uint32_t waited = qvcsvc_get_time_ms() - t0;
  EXPECT_GE(waited, 20u);
  EXPECT_LT(waited, 2000u);
  const uint32_t t1 = qvcsvc_get_time_ms();
  EXPECT_EQ(0, qvcsvc_task_sleep_ms(-1));  // no time, not 4294 s
  EXPECT_LT(qvcsvc_get_time_ms() - t1, 1000u);
  uint32_t len = 77;
  EXPECT_EQ(nullptr, qvcsvc_get_default_data(&len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(nullptr, qvcsvc_get_default_data(nullptr));
}

// Two threads start the directory at the same moment (Java may call
// ConnectCsvc from any thread): one start runs, the other waits for it; the
// table holds the store whole and one refresh worker runs.
TEST(api, OverlappingStartsLoadOnceAndStartOneWorker) {
  stb::testing::Sandbox box;
  box.make_dirs("/data/data/com.example.quorel");
  static constexpr int kStored = 1800;
  in_child([] {
    start_with({}, {});
    for (int i = 0; i < kStored; ++i) {
      const HostRecord r = record(1, static_cast<uint16_t>(20000 + i), 2, CSVC_INUSE | CSVC_F_NVM,
                                  "127.0.19." + std::to_string(1 + i % 250));
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    TableLock lock;
    ASSERT_EQ(0, qvcsvc_save());
  });
  // A new process with the globals back in state 0, so qvcsvc_init loads the store file that the
  // first child saved in the shared box.
  in_child([] {
    // The worker must find nothing to talk to (see above).
    (void)::unshare(CLONE_NEWNET);
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    auto starter = [&] {
      {
        std::unique_lock<std::mutex> hold(m);
        ++ready;
        cv.notify_all();
        cv.wait(hold, [&] { return go; });
      }
      // Called after the mutex is released, or the gate itself would run the two starts one after
      // the other.
      EXPECT_EQ(0, qvcsvc_init());
    };
    std::thread a(starter), b(starter);
    {
      std::unique_lock<std::mutex> hold(m);
      // The same condition variable serves the starters and this wait, so a wake-up may be meant
      // for another thread; the predicates sort that out, and notify_one could wake the wrong one.
      cv.wait(hold, [&] { return ready == 2; });
      go = true;
      cv.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(1, threads_named("qvcsvc_refresh")) << "not exactly one refresh worker";
    Result r;
    const int32_t n = qvcsvc_get(1, &r.e);
    // A start may add type 1 hosts of its own to the stored ones, so the count is a lower bound
    // and the port filter below drops the others.
    ASSERT_GE(n, kStored);
    std::vector<std::string> seen;
    for (int32_t i = 0; i < n; ++i) {
      if (r.e[i].port >= 20000) seen.push_back(std::string(r.e[i].host) + ":" + std::to_string(r.e[i].port));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kStored; ++i) expected.push_back("127.0.19." + std::to_string(1 + i % 250) + ":" + std::to_string(20000 + i));
    // Sorted, as slot order is not the subject here; duplicates are kept, so a record loaded twice
    // fails the comparison just as a lost one does.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, seen);
  });
}
