// The factory line against provisiond: many boxes over parallel lines, on
// SQLite and on a PostgreSQL cluster shared by two instances, and the same
// while instances are killed (SIGKILL) and restarted at random moments.
// Then every answer and the ledger are checked (factory_line.h).
#include "factory_line.h"

#include <stb/io.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace stb::factory::line {
namespace {

// An empty list gives an empty string, so the tests compare with "" and a failure prints the
// problems themselves, one indented line for each.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

// ---- the checks themselves: each fault a run can show is found ----------

RunRecord good_run() {
  // Four boxes alternate between two models. The serials therefore count up separately in two
  // schemes (AW 1 and 2, AM 1 and 2), while the MACs run through one shared pool from ...00 to
  // ...03.
  RunRecord run;
  const char* models[] = {"TB-H3", "TB-S905D", "TB-H3", "TB-S905D"};
  const Identity ids[] = {{"TAV-AW000001", "02a0b0000000"},
                          {"TAV-AM000001", "02a0b0000001"},
                          {"TAV-AW000002", "02a0b0000002"},
                          {"TAV-AM000002", "02a0b0000003"}};
  for (uint32_t i = 0; i < 4; ++i) {
    BoxRecord r;
    r.box.number = i;
    r.box.model = models[i];
    r.box.platform = i % 2 == 0 ? "allwinner" : "am";
    // 31 zeros and a digit from 1 to 4 make a csid of 32 characters, different for each box.
    r.box.csid = std::string(31, '0') + static_cast<char>('1' + i);
    // Box 0 alone confirms. The others stay unconfirmed, which the case that wrongly marks row 1
    // as confirmed depends on.
    r.box.confirms = i == 0;
    r.taken = true;
    // The same identity twice stands for a first answer and a repeat of it.
    r.answers = {ids[i], ids[i]};
    r.confirm_answered = i == 0;
    run.boxes.push_back(r);
  }
  // Four boxes with two answers each make eight replies of status 200.
  run.stats.statuses[200] = 8;
  return run;
}

// Builds the ledger that agrees with the run: one row per box, with the box's first answer as its
// identity and two requests to match its two answers. It reads answers.front(), so it must be
// called while every box still has an answer, before a case clears one.
std::vector<LedgerRow> rows_of(const RunRecord& run) {
  std::vector<LedgerRow> rows;
  for (const BoxRecord& r : run.boxes) {
    rows.push_back(LedgerRow{r.box.csid, r.box.platform, r.box.model, r.answers.front().serial, r.answers.front().mac,
                             2, r.confirm_answered, ""});
  }
  return rows;
}

// The limits that good_run() keeps to: TB-H3 takes TAV-AW serials and any other model TAV-AM, both
// with six digits counted from 1. The pool runs from ...000 to ...fff, which is 4096 addresses.
Expect line_expect() {
  Expect e;
  e.schemes = {{"TB-H3", "TAV-AW", 6, 1}, {"*", "TAV-AM", 6, 1}};
  e.pool_first = 0x02a0b0000000ULL;
  e.pool_last = 0x02a0b0000fffULL;
  return e;
}

TEST(LineChecks, FindEachFaultAndNoneInAGoodRun) {
  const Expect expect = line_expect();
  {
    // The unspoiled run has to pass both checks first. Otherwise a problem found further down
    // could not be put down to the fault that the case planted.
    const RunRecord run = good_run();
    EXPECT_EQ("", joined(check_run(run, expect)));
    EXPECT_EQ("", joined(check_ledger(run, rows_of(run), expect)));
  }
  struct Case {
    const char* fault;
    // Changes the run, the rows or both. The rows were made from the good run beforehand, so a
    // change to the run alone leaves the ledger with the old identities.
    void (*spoil)(RunRecord&, std::vector<LedgerRow>&);
    const char* found;  // in the problems of the run or the ledger
  };
  const Case cases[] = {
      {"a box answered two identities",
       [](RunRecord& r, std::vector<LedgerRow>&) { r.boxes[1].answers[1].serial = "TAV-AM000003"; }, "two identities"},
      {"two boxes one serial",
       [](RunRecord& r, std::vector<LedgerRow>&) {
         // The box keeps its own MAC and takes the serial of box 0, so the serial is what
         // collides.
         r.boxes[2].answers = {{"TAV-AW000001", "02a0b0000002"}};
       },
       "serial TAV-AW000001 given to"},
      {"two boxes one MAC",
       [](RunRecord& r, std::vector<LedgerRow>&) {
         // The reverse of the case above: the serial stays the box's own and the MAC is that of
         // box 0.
         r.boxes[3].answers = {{"TAV-AM000002", "02a0b0000000"}};
       },
       "MAC 02a0b0000000 given to"},
      {"a box without identity",
       [](RunRecord& r, std::vector<LedgerRow>&) {
         r.boxes[3].answers.clear();
         r.boxes[3].gave_up = true;
       },
       "got no identity"},
      {"a gap in a scheme",
       [](RunRecord& r, std::vector<LedgerRow>&) {
         // The AW serials handed out are now 1 and 3, so 2 is missing.
         r.boxes[2].answers = {{"TAV-AW000003", "02a0b0000002"}};
       },
       "serials of TAV-AW have a gap"},
      {"a gap in the pool",
       [](RunRecord& r, std::vector<LedgerRow>&) {
         // The addresses handed out now end in 0, 1, 2 and 9, so 3 to 8 are missing.
         r.boxes[3].answers = {{"TAV-AM000002", "02a0b0000009"}};
       },
       "pool's addresses have a gap"},
      {"a serial of another scheme",
       [](RunRecord& r, std::vector<LedgerRow>&) {
         // Box 0 is a TB-H3, whose serials must begin with TAV-AW.
         r.boxes[0].answers = {{"TAV-AM000003", "02a0b0000000"}};
       },
       "not of its model's scheme"},
      {"a refused valid report", [](RunRecord& r, std::vector<LedgerRow>&) { r.stats.statuses[400] = 1; },
       "answered 400"},
      {"an answer the ledger lacks", [](RunRecord&, std::vector<LedgerRow>& l) { l.pop_back(); }, "has no row of it"},
      {"the ledger holds another identity", [](RunRecord&, std::vector<LedgerRow>& l) { l[1].mac = "02a0b0000fff"; },
       "the ledger holds TAV-AM000001/02a0b0000fff"},
      {"the same serial twice in the ledger",
       [](RunRecord&, std::vector<LedgerRow>& l) {
         l.push_back(l[0]);
         // Another csid makes the copied row belong to a different chip, so the fault is a shared
         // serial and not merely a repeated chip.
         l.back().csid = std::string(32, '9');
       },
       "ledger: serial TAV-AW000001"},
      {"a confirmed box not confirmed", [](RunRecord&, std::vector<LedgerRow>& l) { l[0].confirmed = false; },
       "its row is not confirmed"},
      {"a row confirmed without a confirming report",
       [](RunRecord&, std::vector<LedgerRow>& l) { l[1].confirmed = true; }, "never confirmed"},
      {"fewer requests counted than answered", [](RunRecord&, std::vector<LedgerRow>& l) { l[2].requests = 1; },
       "counts 1 requests"},
      {"a request taken and not answered", [](RunRecord&, std::vector<LedgerRow>& l) { l[3].requests = 3; },
       "counts 3 requests"},
  };
  // Each case spoils a fresh copy, so faults do not add up. The outputs of both checks are joined
  // because a fault may show in either, and a substring is enough because one fault can raise
  // several problems: a wrong serial in the run also disagrees with the ledger.
  for (const Case& c : cases) {
    RunRecord run = good_run();
    std::vector<LedgerRow> rows = rows_of(run);
    c.spoil(run, rows);
    const std::string found = joined(check_run(run, expect)) + joined(check_ledger(run, rows, expect));
    EXPECT_NE(std::string::npos, found.find(c.found)) << c.fault << ": found\n" << found;
  }
}

TEST(LineChecks, TheExportIsReadByItsHeader) {
  std::vector<LedgerRow> rows;
  std::string error;
  // The columns stand in another order than the fields of LedgerRow, and first_request and
  // last_request have no counterpart in the checks below, so a reader that went by position would
  // mix up the values.
  ASSERT_TRUE(
      parse_export("serial,csid,platform,model,mac,first_request,last_request,requests,confirmed,revoked\n"
                   "TAV-AW000001,00ab,allwinner,TB-H3,02a0b0000000,1,2,3,1,\n",
                   &rows, &error))
      << error;
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("00ab", rows[0].csid);
  EXPECT_EQ("TAV-AW000001", rows[0].serial);
  EXPECT_EQ(3, rows[0].requests);
  EXPECT_TRUE(rows[0].confirmed);
  rows.clear();
  // The header lacks requests, confirmed and revoked, so the export is refused even though it has
  // no rows.
  EXPECT_FALSE(parse_export("csid,platform,model,serial,mac\n", &rows, &error));
  // The header is complete, but the row has two fields for eight columns.
  EXPECT_FALSE(parse_export("csid,platform,model,serial,mac,requests,confirmed,revoked\na,b\n", &rows, &error));
}

TEST(LineReport, IsTheBoxLibrarysLineSealedAndFramed) {
  Box b;
  b.platform = "allwinner";
  b.chipset = "h3";
  b.model = "TB-H3";
  b.csid = "0123456789abcdef0123456789abcdef";
  b.kind = 0;
  // The whole text is compared, so the order of the fields counts as well as their values. Kind 0
  // carries version and swtime; kind 2 below leaves both out, and "manual" shows the kind.
  EXPECT_EQ(
      "{\"customer\":\"Pell\",\"manual\":\"0\",\"brand\":\"Tav\",\"model\":\"TB-H3\",\"version\":\"3.1.0\","
      "\"platform\":\"allwinner\",\"chipset\":\"h3\",\"swtime\":\"1766390400\","
      "\"csid\":\"0123456789abcdef0123456789abcdef\",\"sn\":\"UNPROVISIONED\",\"mac\":\"f01dbc000001\"}",
      report_text(b, "UNPROVISIONED", "f01dbc000001"));
  b.kind = 2;
  const std::string short_form = report_text(b, "TAV-AW000001", "02a0b0000000");
  EXPECT_EQ(
      "{\"customer\":\"Pell\",\"manual\":\"2\",\"brand\":\"Tav\",\"model\":\"TB-H3\",\"platform\":\"allwinner\","
      "\"chipset\":\"h3\",\"csid\":\"0123456789abcdef0123456789abcdef\",\"sn\":\"TAV-AW000001\","
      "\"mac\":\"02a0b0000000\"}",
      short_form);

  Key key;
  ASSERT_TRUE(parse_key(STB_LINE_KEY_HEX, key));
  const std::string framed = frame(key, short_form);
  ASSERT_GE(framed.size(), 2u);
  // The frame begins with the sealed length in two bytes, high byte first: 0x01 0x10 would mean
  // 272. The casts to unsigned char keep a byte of 0x80 or more from turning negative.
  const size_t sealed =
      static_cast<size_t>(static_cast<unsigned char>(framed[0])) << 8 | static_cast<unsigned char>(framed[1]);
  // The length is rounded up to whole blocks of 16: 200 bytes give 208, and 208 stay 208 with no
  // extra block.
  EXPECT_EQ((short_form.size() + 15) / 16 * 16, sealed);
  EXPECT_EQ(framed.size(), 2 + sealed);
  std::string opened;
  ASSERT_TRUE(unframe(key, framed, &opened));
  EXPECT_EQ(short_form, opened);

  // Distinct chips for distinct boxes, the same for the same box.
  EXPECT_EQ(make_box(7, 3, Mix{}).csid, make_box(7, 3, Mix{}).csid);
  // Changing either of the two numbers must change the csid, so boxes of one run differ and so do
  // the same boxes of two runs.
  EXPECT_NE(make_box(7, 3, Mix{}).csid, make_box(7, 4, Mix{}).csid);
  EXPECT_NE(make_box(7, 3, Mix{}).csid, make_box(8, 3, Mix{}).csid);
}

// ---- the line against the service -----------------------------------------

uint64_t run_seed() {
  // An empty variable counts as unset. Text that does not start with a number gives seed 0.
  if (const char* env = std::getenv("STB_LINE_SEED"); env != nullptr && *env != '\0') {
    return std::strtoull(env, nullptr, 10);
  }
  // The process id goes into the upper 32 bits, so two processes started together differ even if
  // their random values agree.
  return std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32);
}

// The ledgers the line runs against: SQLite behind one instance, and one
// PostgreSQL cluster of the test's own behind two instances.
struct LedgerKind {
  // Becomes the last part of the test's name, so it may hold only characters that GoogleTest
  // accepts there.
  const char* name;
  bool postgres;
  size_t instances;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const LedgerKind& kind, std::ostream* os) { *os << kind.name; }

// Gives each test a folder, a ledger and running instances of its own. A test drives a Line
// against service_->endpoints() and passes the record to stop_and_check(), which stops the
// instances before it reads the ledger.
class LineRun : public ::testing::TestWithParam<LedgerKind> {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string(STB_LINE_WORK) + "/" + info->name();
    // The name of a parameterized test contains a slash, as in
    // KilledAndRestartedAgainAndAgain/Sqlite. It becomes a dot so that a single mkdir is enough;
    // the replacement starts behind the work folder, whose own slashes must stay.
    std::replace(dir_.begin() + static_cast<std::ptrdiff_t>(std::strlen(STB_LINE_WORK)) + 1, dir_.end(), '/', '.');
    // A failed run leaves its folder behind, and the mkdir below would fail on it.
    stb::testing::remove_tree(dir_);
    ::mkdir(STB_LINE_WORK, 0755);
    ASSERT_EQ(0, ::mkdir(dir_.c_str(), 0755)) << dir_;
    ASSERT_TRUE(parse_key(STB_LINE_KEY_HEX, key_));
    seed_ = run_seed();
    // Printed before anything starts, so the seed is known even if the run hangs or crashes.
    std::printf("seed %llu (STB_LINE_SEED=%llu repeats the run); files in %s\n", static_cast<unsigned long long>(seed_),
                static_cast<unsigned long long>(seed_), dir_.c_str());

    ServiceSetup s;
    s.provisiond = STB_PROVISIOND;
    s.provisionctl = STB_PROVISIONCTL;
    s.dir = dir_;
    s.key_hex = STB_LINE_KEY_HEX;
    s.database = "sqlite:" + dir_ + "/ledger.db";
    if (GetParam().postgres) {
      pg_ = std::make_unique<stb::testing::PgCluster>();
      // The skip leaves SetUp() before service_ exists. TearDown() still runs and then resets an
      // empty pointer.
      if (!pg_->skip_reason().empty()) GTEST_SKIP() << pg_->skip_reason();
      ASSERT_TRUE(pg_->ok()) << pg_->error();
      s.database = "postgresql:" + pg_->conninfo();
    }
    service_ = std::make_unique<Service>(s, GetParam().instances);
    std::string error;
    // The ledger is set up once, before the first start, also when two instances share it.
    ASSERT_TRUE(service_->init(&error)) << error;
    for (size_t i = 0; i < GetParam().instances; ++i) ASSERT_TRUE(service_->start(i, &error)) << error;
  }
  // The files stay for a look when the test failed, or with STB_LINE_KEEP set.
  void TearDown() override {
    // The instances use the cluster, so they go before it.
    service_.reset();
    pg_.reset();
    if (!HasFailure() && std::getenv("STB_LINE_KEEP") == nullptr) stb::testing::remove_tree(dir_);
  }

  Options options(uint32_t boxes, uint32_t lines) const {
    Options o;
    o.boxes = boxes;
    o.lines = lines;
    o.seed = seed_;
    return o;
  }

  // Stops every instance (SIGTERM, exit 0), then every check of the answers
  // and of the ledger.
  void stop_and_check(const RunRecord& run, uint32_t boxes, bool killed) {
    std::string error;
    // EXPECT and not ASSERT, so that a failed stop does not keep the remaining instances from
    // being stopped.
    for (size_t i = 0; i < GetParam().instances; ++i) EXPECT_TRUE(service_->stop(i, &error)) << error;
    const Stats& s = run.stats;
    std::vector<uint32_t> lat = s.latency_us;
    std::sort(lat.begin(), lat.end());
    std::string statuses;
    for (const auto& [status, count] : s.statuses) {
      statuses += " " + std::to_string(status) + ":" + std::to_string(count);
    }
    for (const auto& [code, count] : s.failures) {
      statuses += " (" + std::to_string(count) + " " + curl_easy_strerror(static_cast<CURLcode>(code)) + ")";
    }
    std::printf(
        "%zu boxes: %llu requests, %llu identities, %llu failed connections, statuses%s; %llu ms, "
        "latency p50 %u us p99 %u us\n",
        run.boxes.size(), static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.identities),
        static_cast<unsigned long long>(s.connection_failures), statuses.c_str(),
        static_cast<unsigned long long>(s.elapsed_ms), lat.empty() ? 0 : lat[lat.size() / 2],
        lat.empty() ? 0 : lat[lat.size() * 99 / 100]);
    EXPECT_EQ(boxes, run.boxes.size());
    Expect expect = service_->expect();
    // SIGKILL can fall between the commit and the answer, so after kills the ledger may count
    // requests that no box saw answered. Without kills that is a fault.
    expect.every_commit_answered = !killed;
    EXPECT_EQ("", joined(check_run(run, expect))) << "the answers";
    std::vector<LedgerRow> rows;
    ASSERT_TRUE(service_->export_ledger(&rows, &error)) << error;
    // One row per box: twins and repeated requests must not have added any.
    EXPECT_EQ(boxes, rows.size());
    EXPECT_EQ("", joined(check_ledger(run, rows, expect))) << "the ledger";
  }

  // Runs the line while instances are stopped and started again `times`
  // times, each after a random count of identities given (seeded) and a
  // random 0 to 2 ms more, so that some stops land inside a commit: SIGKILL,
  // or SIGTERM (`graceful`), which must finish the exchanges in flight.
  RunRecord run_with_restarts(const Options& o, int times, bool graceful) {
    Line line(o, key_, service_->endpoints());
    RunRecord run;
    // The thread writes run, which must not be read before the join. No ASSERT may return from
    // here on either, since destroying a thread that is still joinable ends the program; the loop
    // leaves with break instead.
    std::thread runner([&] { run = line.run(); });
    // Derived from the seed, so a repeated seed draws the same points, delays and instances,
    // although the timing of the processes still varies.
    std::mt19937_64 rng(seed_ ^ 0x6b696c6cULL);
    std::vector<uint64_t> points;
    // With 500 boxes this gives 25 to 424: some identities are out before the first stop, and
    // boxes are still waiting at the last.
    for (int k = 0; k < times; ++k) points.push_back(o.boxes / 20 + rng() % (o.boxes * 4 / 5));
    // The count of identities only grows, so the points must be waited for in ascending order.
    std::sort(points.begin(), points.end());
    int done = 0;
    for (uint64_t at : points) {
      if (!line.wait_identities(at, o.run_deadline_ms)) break;
      stb::sleep_ms(static_cast<uint32_t>(rng() % 3));
      const size_t i = rng() % GetParam().instances;
      std::string error;
      const uint64_t seen = line.identities();
      const bool stopped = graceful ? service_->stop(i, &error) : service_->kill(i, &error);
      // The start is tried only if the stop succeeded; either failure ends the restarts with the
      // message in error.
      if (!stopped || !service_->start(i, &error)) {
        ADD_FAILURE() << error;
        // Without the cancel the join below would wait for boxes whose instance is not coming
        // back.
        line.cancel();
        break;
      }
      std::printf("%s instance %zu at %llu identities (%llu seen as it went), restarted on port %u\n",
                  graceful ? "stopped" : "killed", i, static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(seen), static_cast<unsigned>(service_->endpoints().port(i)));
      ++done;
    }
    runner.join();
    // Fewer restarts than planned would make the test pass without having tested what it is for.
    EXPECT_EQ(times, done) << "the run ended before every restart";
    return run;
  }

  std::string dir_;
  Key key_;
  uint64_t seed_ = 0;
  std::unique_ptr<stb::testing::PgCluster> pg_;
  // Declared after pg_, so it is also destroyed first if TearDown() has not reset it.
  std::unique_ptr<Service> service_;
};

// Runs with restarts: more boxes than the plain runs, so that every stop
// meets exchanges in flight.
constexpr uint32_t kRestartBoxes = 500;
constexpr int kRestarts = 8;

// Boxes over eight lines (on two instances, each line prefers one; some
// boxes ask one, then the other, and twins ask both at once).
TEST_P(LineRun, EveryBoxGetsOneIdentityOfItsOwn) {
  // With no restarts there is no excuse for a failed connection or a 503, so this test checks for
  // both on top of the common checks.
  Line line(options(200, 8), key_, service_->endpoints());
  const RunRecord run = line.run();
  stop_and_check(run, 200, false);
  EXPECT_EQ(0u, run.stats.connection_failures);
  // The statuses are keyed by code, so count() tells whether a 503 occurred at all, not how often.
  EXPECT_EQ(0u, run.stats.statuses.count(503)) << "the ledger was unavailable with nothing wrong";
}

TEST_P(LineRun, KilledAndRestartedAgainAndAgain) {
  const RunRecord run = run_with_restarts(options(kRestartBoxes, 8), kRestarts, false);
  stop_and_check(run, kRestartBoxes, true);
}

// SIGTERM finishes the exchanges in flight: whatever the ledger took was
// answered (boxes wait while the instance is down).
TEST_P(LineRun, StoppedAndRestartedAnswersEveryExchangeItTook) {
  const RunRecord run = run_with_restarts(options(kRestartBoxes, 8), kRestarts, true);
  // Passing false keeps the strict rule that every commit was answered, though instances went down
  // during the run.
  stop_and_check(run, kRestartBoxes, false);
}

INSTANTIATE_TEST_SUITE_P(Ledgers, LineRun,
                         ::testing::Values(LedgerKind{"Sqlite", false, 1}, LedgerKind{"PostgresTwoInstances", true, 2}),
                         [](const ::testing::TestParamInfo<LedgerKind>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace stb::factory::line
