// The ledger on SQLite: one identity per chip, ascending allocation with no
// gap behind a failure, revocation, exhaustion, and the keys that hold when
// the code above them does not.
#include "ledger.h"

#include <stb/testing/child.h>
#include <stb/testing/faults.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace stb::factory {
namespace {

using stb::testing::Call;

// A scratch folder with a configuration and its ledger.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ledger-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    stb::testing::reset_faults();
    ledger_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Writes the configuration (its pool: `pool` in range syntax) and opens a
  // fresh ledger.
  void open(const std::string& pool = "02a0b0000010-02a0b000001f", int width = 6, uint64_t warn = 2) {
    const std::string path = dir_ + "/provisiond.conf";
    std::ofstream(path) << "database = sqlite:" << dir_ << "/ledger.db\n"
                        << "envelope_key_hex = 4b7037237651326d21527839734c6434\n"
                        << "instance = test-line\n"
                        << "[platform allwinner]\ncsid_digits = 32\n"
                        << "[serial aw]\nprefix = TAV-AW\nwidth = " << width << "\nfirst = 7\n"
                        << "[pool line]\nrange = " << pool << "\nwarn_below = " << warn << "\n"
                        << "[model *]\nserial = aw\npool = line\n";
    std::string error;
    ASSERT_TRUE(load_config(path.c_str(), false, &config_, &error)) << error;
    reopen(true);
    ASSERT_TRUE(ledger_->init(&error)) << error;
    ASSERT_TRUE(ledger_->prepare(&error)) << error;
  }
  void reopen(bool create = false) {
    ledger_.reset();
    std::string error;
    ledger_ = Ledger::open(config_, create, &error);
    ASSERT_TRUE(ledger_) << error;
  }

  static Job job_for(const std::string& csid, const std::string& sn = "UNPROVISIONED",
                     const std::string& mac = "f01dbc000001") {
    Job j;
    j.decoded.verdict = Verdict::kReport;
    j.decoded.report.platform = "allwinner";
    j.decoded.report.model = "TB-H3";
    j.decoded.report.csid = csid;
    j.decoded.report.sn = sn;
    j.decoded.report.mac = mac;
    j.peer = "127.0.0.1";
    j.now_ms = 1767225600000;
    return j;
  }
  Job run(Job j) {
    ledger_->run({&j});
    return j;
  }

  std::string dir_;
  Config config_;
  std::unique_ptr<Ledger> ledger_;
};

std::string chip(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

TEST_F(LedgerTest, EachChipOneIdentityInAscendingOrderWhateverItAsks) {
  open();
  const Job a = run(job_for(chip(1)));
  const Job b = run(job_for(chip(2)));
  EXPECT_EQ(Outcome::kAssigned, a.outcome);
  EXPECT_EQ("TAV-AW000007", a.serial);
  EXPECT_EQ("02a0b0000010", a.mac);
  EXPECT_EQ("TAV-AW000008", b.serial);
  EXPECT_EQ("02a0b0000011", b.mac);

  // Again, in upper case (another firmware may print the fuse that way),
  // and twice in one batch: the same identity, no allocation.
  Job again = job_for("00000000000000000000000000000001");
  Job upper = job_for(chip(1));
  for (char& c : upper.decoded.report.csid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ledger_->run({&again, &upper});
  for (const Job* j : {&again, &upper}) {
    EXPECT_EQ(Outcome::kRepeated, j->outcome);
    EXPECT_EQ("TAV-AW000007", j->serial);
    EXPECT_EQ("02a0b0000010", j->mac);
  }
  const Job c = run(job_for(chip(3)));
  EXPECT_EQ("TAV-AW000009", c.serial) << "a repeat took a number";

  // The box now holds its identity: confirmed, and the same answer.
  const Job confirm = run(job_for(chip(1), "TAV-AW000007", "02A0B0000010"));
  EXPECT_EQ(Outcome::kConfirmed, confirm.outcome);
  EXPECT_EQ("02a0b0000010", confirm.mac);

  std::vector<LedgerEntry> entries;
  std::string error;
  ASSERT_TRUE(ledger_->find("csid", chip(1), &entries, &error)) << error;
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(4, entries[0].requests);
  EXPECT_NE(0, entries[0].confirmed_at);
  EXPECT_EQ("test-line", entries[0].instance);
}

TEST_F(LedgerTest, RevokedChipGetsANewIdentityAndItsAddressIsNeverGivenAgain) {
  open();
  const Job first = run(job_for(chip(1)));
  LedgerEntry revoked;
  std::string error;
  ASSERT_TRUE(ledger_->revoke("", chip(1), "board scrapped", 1767225700000, &revoked, &error)) << error;
  EXPECT_EQ(first.mac, revoked.mac);
  EXPECT_FALSE(ledger_->revoke("", chip(1), "again", 1767225700001, &revoked, &error)) << "nothing live is left";

  const Job second = run(job_for(chip(1)));
  EXPECT_EQ(Outcome::kAssigned, second.outcome);
  EXPECT_EQ("TAV-AW000008", second.serial);
  EXPECT_EQ("02a0b0000011", second.mac);
  std::vector<LedgerEntry> entries;
  ASSERT_TRUE(ledger_->find("mac", first.mac, &entries, &error)) << error;
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("board scrapped", entries[0].revoked_reason);

  std::vector<Use> use;
  ASSERT_TRUE(ledger_->use(&use, &error)) << error;
  ASSERT_EQ(2u, use.size());
  EXPECT_EQ("pool", use[1].kind);
  EXPECT_EQ(16u, use[1].size);
  EXPECT_EQ(2u, use[1].allocated);
  EXPECT_EQ(1u, use[1].revoked);
  EXPECT_EQ(14u, use[1].left);
}

TEST_F(LedgerTest, EmptyPoolAndFullCounterAreRefusalsWithAWarningBefore) {
  open("02a0b0000010-02a0b0000012", 6, 2);
  EXPECT_TRUE(run(job_for(chip(1))).warning.empty());
  const Job second = run(job_for(chip(2)));
  EXPECT_EQ("pool line has 1 addresses left (warn_below 2)", second.warning);
  EXPECT_EQ(Outcome::kAssigned, run(job_for(chip(3))).outcome);
  const Job empty = run(job_for(chip(4)));
  EXPECT_EQ(Outcome::kPoolEmpty, empty.outcome);
  EXPECT_EQ("pool line has no address left", empty.detail);
  EXPECT_TRUE(empty.serial.empty() && empty.mac.empty());
  // The chips that hold one still get it.
  EXPECT_EQ(Outcome::kRepeated, run(job_for(chip(2))).outcome);
  std::vector<Refusal> refusals;
  std::string error;
  ASSERT_TRUE(ledger_->refusals(&refusals, &error)) << error;
  ASSERT_EQ(1u, refusals.size());
  EXPECT_EQ(chip(4), refusals[0].csid);

  // A counter of one digit from 7 has numbers 7, 8 and 9.
  TearDown();
  SetUp();
  open("02a0b0000010-02a0b000001f", 1, 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Outcome::kAssigned, run(job_for(chip(i))).outcome);
  EXPECT_EQ(Outcome::kSerialsExhausted, run(job_for(chip(4))).outcome);
}

TEST_F(LedgerTest, ARefusedChipIdentifierIsRecordedAndTakesNothing) {
  open();
  Job bad = job_for("");
  bad.decoded.verdict = Verdict::kBadChipId;
  bad.decoded.why = "empty csid";
  EXPECT_EQ(Outcome::kRefused, run(bad).outcome);
  std::vector<Refusal> refusals;
  std::string error;
  ASSERT_TRUE(ledger_->refusals(&refusals, &error)) << error;
  ASSERT_EQ(1u, refusals.size());
  EXPECT_EQ("empty csid", refusals[0].reason);
  EXPECT_EQ("TAV-AW000007", run(job_for(chip(1))).serial);
}

// A commit that fails (the disk refuses the sync) answers nothing, and the
// numbers it would have taken are the next ones handed out.
TEST_F(LedgerTest, FailedCommitLeavesNoGapAndNoIdentity) {
  open();
  EXPECT_EQ("TAV-AW000007", run(job_for(chip(1))).serial);
  Job lost = job_for(chip(2));
  {
    stb::testing::FaultScope fsync_fails(Call::fsync, 1, EIO, 100);
    lost = run(lost);
  }
  EXPECT_EQ(Outcome::kUnavailable, lost.outcome);
  EXPECT_TRUE(lost.serial.empty());
  reopen();
  const Job next = run(job_for(chip(3)));
  EXPECT_EQ("TAV-AW000008", next.serial);
  EXPECT_EQ("02a0b0000011", next.mac);
  EXPECT_EQ("TAV-AW000009", run(job_for(chip(2))).serial) << "the failed request was booked after all";
}

// A power cut at each sync of a batch: after it the ledger holds the whole
// batch or none of it, and carries on from there.
TEST_F(LedgerTest, PowerCutDuringACommitKeepsTheBatchWholeOrNothing) {
  open();
  EXPECT_EQ(Outcome::kAssigned, run(job_for(chip(100))).outcome);
  for (unsigned cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE("power cut before sync " + std::to_string(cut));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      std::unique_ptr<Ledger> child = Ledger::open(config_, false, &error);
      Job a = job_for(chip(static_cast<int>(cut * 10 + 1)));
      Job b = job_for(chip(static_cast<int>(cut * 10 + 2)));
      stb::testing::cut_at(Call::fsync, cut);
      child->run({&a, &b});
      std::_Exit(0);  // no sync was reached: the batch committed
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    reopen();
    std::vector<LedgerEntry> a, b, all;
    std::string error;
    ASSERT_TRUE(ledger_->find("csid", chip(static_cast<int>(cut * 10 + 1)), &a, &error)) << error;
    ASSERT_TRUE(ledger_->find("csid", chip(static_cast<int>(cut * 10 + 2)), &b, &error)) << error;
    EXPECT_EQ(a.size(), b.size()) << "half a batch survived";
    if (cut == 1) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "the cut was not reached";
      EXPECT_TRUE(a.empty()) << "a batch whose commit never synced survived";
    }
    ASSERT_TRUE(ledger_->all(&all, &error)) << error;
    // Whatever survived, the next chip takes the next numbers.
    const Job next = run(job_for(chip(static_cast<int>(cut * 10 + 3))));
    ASSERT_EQ(Outcome::kAssigned, next.outcome);
    char serial[16];
    std::snprintf(serial, sizeof serial, "TAV-AW%06zu", 7 + all.size());
    EXPECT_EQ(serial, next.serial);
  }
}

// The database itself refuses a second live identity for a chip and a second
// use of an address, whatever the code above it does.
TEST_F(LedgerTest, TheSchemaRefusesDoubles) {
  open();
  const Job a = run(job_for(chip(1)));
  std::string error;
  std::unique_ptr<Sql> sql = open_sql(config_.database, false, &error);
  ASSERT_TRUE(sql) << error;
  const char* insert =
      "INSERT INTO assignments (mac, serial, platform, csid, model, scheme, pool, first_request, last_request,"
      " requests, instance) VALUES (?, ?, 'allwinner', ?, 'TB-H3', 'aw', 'line', 0, 0, 1, 'x')";
  struct {
    std::string mac, serial, csid;
  } doubles[] = {
      {"02a0b00000ff", "X1", chip(1)},    // the same chip, live twice
      {a.mac, "X2", chip(2)},             // the same address
      {"02a0b00000fe", a.serial, chip(3)} // the same serial number
  };
  for (const auto& d : doubles) {
    EXPECT_FALSE(sql->exec(insert, {SqlValue::of(d.mac), SqlValue::of(d.serial), SqlValue::of(d.csid)}))
        << d.mac << " " << d.serial;
    EXPECT_TRUE(sql->unique_violation()) << sql->error();
  }
}

TEST_F(LedgerTest, TheServiceStartsOnlyOnALedgerItKnows) {
  open();
  std::string error;
  // A mistyped path does not start an empty ledger.
  Config other = config_;
  other.database = "sqlite:" + dir_ + "/typo.db";
  EXPECT_FALSE(Ledger::open(other, false, &error));
  EXPECT_NE(std::string::npos, error.find("provisionctl init")) << error;
  // An empty database file: no schema yet.
  std::unique_ptr<Ledger> empty = Ledger::open(other, true, &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_FALSE(empty->prepare(&error));
  EXPECT_NE(std::string::npos, error.find("provisionctl init")) << error;
  // A version from a later program.
  std::unique_ptr<Sql> sql = open_sql(config_.database, false, &error);
  ASSERT_TRUE(sql->exec("UPDATE ledger_meta SET value = '2' WHERE name = 'schema_version'"));
  EXPECT_FALSE(ledger_->prepare(&error));
  EXPECT_EQ("the ledger has schema version 2, this program knows 1", error);
  EXPECT_FALSE(ledger_->init(&error));
}

}  // namespace
}  // namespace stb::factory
