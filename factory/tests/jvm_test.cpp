// The provisioning libraries as the factory line runs them: every box a JVM
// of its own (its root in STB_ROOT, its key storage the build's stand-in)
// running the box application's exchange through AwrPatch or AmlPatch
// against provisiond, on SQLite and on PostgreSQL. What each box ends up
// holding is checked against the ledger's row for its chip.
#include "pg_cluster.h"

#include <stb/unifykeys_state.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using stb::testing::describe_status;
using stb::testing::PgCluster;
using stb::testing::ServerProcess;

// A JVM starts in half a second; on a loaded 2-core machine it may take far longer.
constexpr uint32_t kBoxWaitMs = 120000;
constexpr uint32_t kStartWaitMs = 30000;
constexpr uint32_t kStopWaitMs = 20000;
constexpr int kNotPrinted = INT_MIN;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool make_dirs(const std::string& path) {
  for (std::size_t at = 1;; ++at) {
    at = path.find('/', at);
    if (::mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

bool write_file(const std::string& path, const std::string& text) {
  if (!make_dirs(path.substr(0, path.rfind('/')))) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A chip identifier of 32 hexadecimal digits, a different one for each n.
std::string chip(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "8c0a41d2e5f60718%016llx", 0x5eed0000b0c5e000ULL + n);
  return text;
}

struct Build {
  const char* name;      // ProvisionDemo's argument
  const char* platform;  // the report's "platform"
  const char* serial_prefix;
  const char* lib_dir;
  const char* chip_file;
  const char* chip_head;  // the chip file's text up to the identifier
  const char* model;
  bool unifykeys;  // key storage: the unifykeys driver; otherwise libsst
};
const Build kSunxi{"sunxi", "allwinner", "TAV-AW", FACTORY_SUNXI_LIB_DIR, "/sys/class/sunxi_info/sys_info",
                   "sunxi_platform\t: sun8iw7p1\nsunxi_chipid\t: ", "TB-H3", false};
const Build kUnifykeys{"unifykeys", "am", "TAV-AM", FACTORY_UNIFYKEYS_LIB_DIR, "/proc/cpuinfo",
                       "Hardware\t: Amlogic\nSerial\t\t: ", "TB-S905D", true};

struct Identity {
  std::string serial, mac;  // the MAC as 12 digits, without colons
};

// What one run of ProvisionDemo did, from its own lines.
struct Exchange {
  int status = -1;  // waitpid status; -1: it did not end in time
  int flag_before = kNotPrinted, flag_after = kNotPrinted, result = kNotPrinted;
  std::vector<int> http;  // the HTTP status of each answer
  std::string out, err;
  bool exited(int code) const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// One box: its root (properties, interface address, chip file), its key
// storage (the libsst stand-in's file, or the unifykeys driver double mounted
// over its driver's nodes), and the JVM that runs its exchange.
class Box {
 public:
  Box(const std::string& dir, const Build& build, const std::string& csid)
      : build_(build), csid_(csid), dir_(dir), root_(dir + "/root") {
    if (!write_file(root_ + build.chip_file, build.chip_head + csid + "\n") ||
        !show("UNPROVISIONED", "f0:1d:bc:00:00:01")) {
      error_ = "cannot lay out the box root " + root_;
      return;
    }
    if (!build.unifykeys) return;
    const std::string state = root_ + "/unifykeys-state", nodes = root_ + "/sys/class/unifykeys";
    if (!write_file(state + "/attach", "yes") || !make_dirs(nodes)) {
      error_ = "cannot lay out the unifykeys state in " + state;
      return;
    }
    ServerProcess::Command command;
    command.argv = {FACTORY_UNIFYKEYS_DOUBLE, "--state", state, "--timeout", "300", nodes};
    // SIGTERM, never SIGKILL: the double unmounts its nodes on the way out.
    command.death_signal = SIGTERM;
    std::string why;
    if (!driver_.start(command, "ready", kStartWaitMs, nullptr, &why)) error_ = "unifykeys driver double: " + why;
  }

  ~Box() {
    jvm_.reset();
    if (driver_.running()) (void)driver_.stop(SIGTERM, kStopWaitMs);
  }

  const std::string& error() const { return error_; }

  // The properties and the interface address a box shows: the factory's
  // before provisioning, what it was given after the reboot that follows.
  bool show(const std::string& serial, const std::string& mac) const {
    return write_file(root_ + "/system/build.prop",
                      "ro.product.manufacturer=Pell\nro.product.brand=Tav\nro.product.model=" +
                          std::string(build_.model) +
                          "\nro.product.firmware=3.1.0\nro.build.date.utc=1766390400\nro.serialno=" + serial + "\n") &&
           write_file(root_ + "/sys/class/net/eth0/address", mac + "\n");
  }

  // Starts ProvisionDemo in a JVM of its own.
  bool start(const std::string& url, bool lose_first_reply) {
    jvm_ = std::make_unique<ServerProcess>();
    ++runs_;
    ServerProcess::Command command;
    command.argv = {"/usr/bin/env",
                 "STB_ROOT=" + root_,
                 "STB_LOG_FILE=" + dir_ + "/box.log",
                 FACTORY_JAVA,
                 "-Xcheck:jni",
                 std::string("-Djava.library.path=") + build_.lib_dir,
                 "-cp",
                 FACTORY_JAVA_CLASSES,
                 "stb.provision.demo.ProvisionDemo",
                 build_.name,
                 url,
                 dir_ + "/status.bin"};
    if (lose_first_reply) command.argv.push_back("lose-first-reply");
    command.stdout_path = out_path();
    std::string why;
    if (!jvm_->start(command, "", 0, nullptr, &why)) {
      error_ = "cannot start the JVM: " + why;
      return false;
    }
    return true;
  }

  // Waits for the JVM's end.
  Exchange finish() {
    Exchange run;
    if (!jvm_) return run;
    if (!jvm_->wait(kBoxWaitMs, &run.status)) {
      run.status = -1;
      (void)jvm_->stop(SIGKILL, kStopWaitMs);
    }
    jvm_->wait_output_end(kStopWaitMs);
    run.out = read_file(out_path());
    run.err = jvm_->output();
    for (const std::string& line : split(run.out, '\n')) {
      auto value = [&](const char* label, int* into) {
        const std::size_t at = line.find(label);
        if (at != std::string::npos) *into = std::atoi(line.c_str() + at + std::strlen(label));
      };
      value("getBurnFlag() before: ", &run.flag_before);
      value("getBurnFlag() after: ", &run.flag_after);
      value("setRemoteInfo(reply) = ", &run.result);
      int http = kNotPrinted;
      value("server replied HTTP ", &http);
      if (http != kNotPrinted) run.http.push_back(http);
    }
    return run;
  }

  // What the key storage holds (empty fields: nothing stored).
  Identity stored() const {
    Identity id;
    std::string mac;
    if (!build_.unifykeys) {
      for (const std::string& line : split(read_file(root_ + "/data/sst/entries"), '\n')) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (line.compare(0, eq, "specialstr") == 0) id.serial = line.substr(eq + 1);
        if (line.compare(0, eq, "mac") == 0) mac = line.substr(eq + 1);
      }
    } else {
      std::istringstream lines(read_file(root_ + "/unifykeys-state/keys"));
      std::string name, value;
      while (lines >> name >> value) {
        name = stb::unifykeys_state::from_hex(name);
        if (name == "usid") id.serial = stb::unifykeys_state::from_hex(value);
        if (name == "mac") mac = stb::unifykeys_state::from_hex(value);
      }
    }
    for (char c : mac) {
      if (c != ':') id.mac += c;
    }
    return id;
  }

  std::string describe(const Exchange& run) const {
    return std::string(build_.name) + " box " + csid_ + " (" +
           (run.status == -1 ? "did not end" : describe_status(run.status)) + ")\n--- its output\n" + run.out +
           "--- its standard error\n" + run.err;
  }

 private:
  std::string out_path() const { return dir_ + "/out-" + std::to_string(runs_) + ".txt"; }

  const Build& build_;
  std::string csid_, dir_, root_, error_;
  ServerProcess driver_;
  std::unique_ptr<ServerProcess> jvm_;
  int runs_ = 0;
};

struct Row {
  std::string platform, model, serial, mac;
  int requests = 0;
  bool confirmed = false;
};

struct ToolRun {
  int status = -1;
  std::string out, err;
};

class JvmBoxes : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* key = std::getenv("STB_TEST_ENVELOPE_KEY");
    ASSERT_TRUE(key != nullptr && std::strlen(key) == 32) << "STB_TEST_ENVELOPE_KEY: the envelope key, 32 digits";
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/factory-jvm-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(templ.data())) << templ << ": " << std::strerror(errno);
    dir_ = templ;

    std::string database = "sqlite:" + dir_ + "/ledger.db";
    if (std::strcmp(GetParam(), "postgresql") == 0) {
      pg_ = std::make_unique<PgCluster>();
      if (!pg_->skip_reason().empty()) {
        GTEST_SKIP() << pg_->skip_reason();
      }
      ASSERT_TRUE(pg_->ok()) << pg_->error();
      database = "postgresql:" + pg_->conninfo();
    }
    config_ = dir_ + "/provisiond.conf";
    ASSERT_TRUE(write_file(config_, "listen = 127.0.0.1\nport = 0\nmetrics_port = 0\nenvelope_key_hex = " +
                                        std::string(key) + "\ndatabase = " + database +
                                        "\n"
                                        "[platform allwinner]\ncsid_digits = 32\n"
                                        "[platform am]\ncsid_digits = 16,32\n"
                                        "[serial aw]\nprefix = TAV-AW\nwidth = 6\nfirst = 1\n"
                                        "[serial am]\nprefix = TAV-AM\nwidth = 6\nfirst = 1\n"
                                        "[pool line]\nrange = 02a0b0000100-02a0b00001ff\nwarn_below = 8\n"
                                        "[model TB-H3]\nserial = aw\npool = line\n"
                                        "[model *]\nserial = am\npool = line\n"));
    // The file holds the envelope key: the service refuses it readable by others.
    ASSERT_EQ(0, ::chmod(config_.c_str(), 0600));
    const ToolRun init = ctl({"init"});
    ASSERT_EQ(0, init.status) << init.out << init.err;

    ServerProcess::Command command;
    command.argv = {FACTORY_PROVISIOND, "--config", config_};
    command.log_path = dir_ + "/provisiond.log";
    std::string line, why;
    ASSERT_TRUE(service_.start(command, "listening on ", kStartWaitMs, &line, &why)) << why;
    unsigned port = 0, metrics = 0;
    ASSERT_EQ(2, std::sscanf(line.c_str(), "listening on 127.0.0.1:%u, metrics on 127.0.0.1:%u", &port, &metrics))
        << line;
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/systemcms/api/modify";
  }

  void TearDown() override {
    boxes_.clear();
    if (service_.running()) {
      const int status = service_.stop(SIGTERM, kStopWaitMs);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "provisiond on SIGTERM: " << describe_status(status) << "\n" << service_.output();
    }
    pg_.reset();
    if (!dir_.empty()) {
      EXPECT_TRUE(stb::testing::remove_tree(dir_)) << dir_;
    }
  }

  Box& box(const Build& build, const std::string& csid) {
    boxes_.push_back(std::make_unique<Box>(dir_ + "/box-" + std::to_string(boxes_.size() + 1), build, csid));
    return *boxes_.back();
  }

  ToolRun ctl(const std::vector<std::string>& args) {
    ToolRun r;
    ServerProcess run;
    ServerProcess::Command command;
    command.argv = {FACTORY_PROVISIONCTL, "--config", config_};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.stdout_path = dir_ + "/provisionctl.out";
    std::string why;
    if (!run.start(command, "", 0, nullptr, &why)) {
      r.err = why;
      return r;
    }
    int status = 0;
    if (!run.wait(kStartWaitMs, &status)) return r;
    run.wait_output_end(kStopWaitMs);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(command.stdout_path);
    r.err = run.output();
    return r;
  }

  // The ledger's export, by chip identifier.
  std::map<std::string, Row> ledger() {
    std::map<std::string, Row> rows;
    const ToolRun r = ctl({"export", "-"});
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> lines = split(r.out, '\n');
    EXPECT_EQ("csid,platform,model,serial,mac,first_request,last_request,requests,confirmed,revoked", lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].empty()) continue;
      const std::vector<std::string> f = split(lines[i], ',');
      if (f.size() != 10) {
        ADD_FAILURE() << "export line: " << lines[i];
        continue;
      }
      EXPECT_EQ("", f[9]) << "revoked: " << lines[i];
      EXPECT_TRUE(rows.emplace(f[0], Row{f[1], f[2], f[3], f[4], std::atoi(f[7].c_str()), f[8] == "1"}).second)
          << "a second live row for chip " << f[0];
    }
    return rows;
  }

  std::string service_log() const { return service_.output(); }

  std::string url_;

 private:
  std::string dir_, config_;
  std::unique_ptr<PgCluster> pg_;
  ServerProcess service_;
  std::vector<std::unique_ptr<Box>> boxes_;
};

// A line of three boxes of each build at once. The first of each loses its
// first answer on the way back and asks again; one chip of each build shows
// its identifier in capitals (the ledger keeps chips in lower case). Later
// two boxes reboot showing what they were given and ask once more.
TEST_P(JvmBoxes, LineGivesEachChipOneIdentityAndTheSameOneAgain) {
  struct Station {
    const Build& build;
    std::string csid;
    bool lose_first_reply;
  };
  const std::vector<Station> line = {
      {kSunxi, chip(1), true},     {kSunxi, chip(2), false},            {kSunxi, upper(chip(3)), false},
      {kUnifykeys, chip(4), true}, {kUnifykeys, upper(chip(5)), false}, {kUnifykeys, chip(6), false},
  };
  std::vector<Box*> boxes;
  for (const Station& s : line) {
    Box& b = box(s.build, s.csid);
    ASSERT_EQ("", b.error());
    boxes.push_back(&b);
  }
  for (std::size_t i = 0; i < line.size(); ++i) ASSERT_TRUE(boxes[i]->start(url_, line[i].lose_first_reply));
  for (std::size_t i = 0; i < line.size(); ++i) {
    const Exchange run = boxes[i]->finish();
    SCOPED_TRACE(boxes[i]->describe(run));
    EXPECT_TRUE(run.exited(0));
    EXPECT_EQ(0, run.flag_before);
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(1, run.flag_after);
    EXPECT_EQ((line[i].lose_first_reply ? std::vector<int>{200, 200} : std::vector<int>{200}), run.http);
  }

  std::map<std::string, Row> rows = ledger();
  EXPECT_EQ(line.size(), rows.size());
  std::set<std::string> serials, macs;
  std::vector<Identity> given;
  for (std::size_t i = 0; i < line.size(); ++i) {
    SCOPED_TRACE(std::string(line[i].build.name) + " box of chip " + line[i].csid);
    const auto row = rows.find(lower(line[i].csid));
    ASSERT_NE(rows.end(), row) << "no ledger row\n" << service_log();
    EXPECT_EQ(line[i].build.platform, row->second.platform);
    EXPECT_EQ(line[i].build.model, row->second.model);
    EXPECT_EQ(0u, row->second.serial.rfind(line[i].build.serial_prefix, 0)) << row->second.serial;
    const Identity held = boxes[i]->stored();
    EXPECT_EQ(row->second.serial, held.serial);
    EXPECT_EQ(row->second.mac, held.mac);
    // The lost answer's retry is the same chip's request again, not a second identity.
    EXPECT_EQ(line[i].lose_first_reply ? 2 : 1, row->second.requests);
    EXPECT_FALSE(row->second.confirmed);
    serials.insert(row->second.serial);
    macs.insert(row->second.mac);
    given.push_back({row->second.serial, row->second.mac});
  }
  EXPECT_EQ(line.size(), serials.size());
  EXPECT_EQ(line.size(), macs.size());

  // The reboot: the box shows its serial property and its interface's
  // address as it was given them, so its next report carries its identity.
  const std::vector<std::size_t> rebooted = {2, 4};
  for (std::size_t i : rebooted) {
    const Identity& id = given[i];
    std::string mac;
    for (std::size_t k = 0; k < id.mac.size(); k += 2) mac += (k == 0 ? "" : ":") + id.mac.substr(k, 2);
    ASSERT_TRUE(boxes[i]->show(id.serial, mac));
    ASSERT_TRUE(boxes[i]->start(url_, false));
  }
  for (std::size_t i : rebooted) {
    const Exchange run = boxes[i]->finish();
    SCOPED_TRACE(boxes[i]->describe(run));
    EXPECT_TRUE(run.exited(0));
    EXPECT_EQ(1, run.flag_before);
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(1, run.flag_after);
    EXPECT_EQ(std::vector<int>{200}, run.http);
    EXPECT_EQ(given[i].serial, boxes[i]->stored().serial);
    EXPECT_EQ(given[i].mac, boxes[i]->stored().mac);
  }
  rows = ledger();
  EXPECT_EQ(line.size(), rows.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    SCOPED_TRACE(std::string(line[i].build.name) + " box of chip " + line[i].csid);
    const bool again = i == rebooted[0] || i == rebooted[1];
    const Row& row = rows[lower(line[i].csid)];
    EXPECT_EQ(given[i].serial, row.serial);
    EXPECT_EQ(given[i].mac, row.mac);
    EXPECT_EQ((line[i].lose_first_reply ? 2 : 1) + (again ? 1 : 0), row.requests);
    EXPECT_EQ(again, row.confirmed);
  }
}

// Chips whose identifier the service cannot take as one: the box is answered
// with a refusal, frames "ng", stores nothing and stays unprovisioned; the
// ledger books the refusal and no identity.
TEST_P(JvmBoxes, UnreadableChipIdGetsNgAndNoIdentity) {
  struct Case {
    const Build& build;
    std::string csid;
    const char* what;
  };
  const std::vector<Case> cases = {
      {kSunxi, std::string(32, '0'), "all zeros (an unread fuse block)"},
      {kUnifykeys, std::string(32, '0'), "all zeros (an unread fuse block)"},
      {kSunxi, chip(7).substr(0, 16), "16 digits: an Amlogic length, not an Allwinner one"},
      {kUnifykeys, chip(8).substr(0, 20), "20 digits"},
  };
  std::vector<Box*> boxes;
  for (const Case& c : cases) {
    Box& b = box(c.build, c.csid);
    ASSERT_EQ("", b.error());
    ASSERT_TRUE(b.start(url_, false));
    boxes.push_back(&b);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Exchange run = boxes[i]->finish();
    SCOPED_TRACE(std::string(cases[i].what) + ": " + boxes[i]->describe(run));
    EXPECT_TRUE(run.exited(1));
    EXPECT_EQ(0, run.flag_before);
    EXPECT_NE(kNotPrinted, run.result);
    EXPECT_NE(0, run.result);
    EXPECT_EQ(0, run.flag_after);
    EXPECT_EQ(std::vector<int>{422}, run.http);
    const Identity held = boxes[i]->stored();
    EXPECT_EQ("", held.serial);
    EXPECT_EQ("", held.mac);
  }
  EXPECT_TRUE(ledger().empty());
  const ToolRun refusals = ctl({"refusals"});
  EXPECT_EQ(0, refusals.status) << refusals.err;
  for (const Case& c : cases) {
    const std::string chip = "platform " + std::string(c.build.platform) + " csid \"" + c.csid + "\"";
    EXPECT_NE(std::string::npos, refusals.out.find(chip)) << c.what << "\n" << refusals.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Ledger, JvmBoxes, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
