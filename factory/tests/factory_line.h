// The factory line: virtual boxes asking the provisioning service for their
// identities over parallel lines, each report built, sealed and posted as
// the box library does it; then what the boxes were given is checked against
// itself and against the ledger. Also the service's instances as the tests
// and the benchmark run them: configuration, schema, start, kill, export.
#pragma once

#include "pg_cluster.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace stb::factory::line {

using Key = unsigned char[16];

// 32 hexadecimal digits into 16 bytes.
bool parse_key(const std::string& hex, unsigned char (&key)[16]);

struct Identity {
  std::string serial, mac;
  bool operator==(const Identity& o) const { return serial == o.serial && mac == o.mac; }
  bool operator!=(const Identity& o) const { return !(*this == o); }
};

// Which boxes do more than ask once, in thousandths of the boxes.
struct Mix {
  uint32_t asks_again = 200;  // the reply was lost: the same report once more
  uint32_t confirms = 300;    // then the report carrying the identity it holds
  uint32_t switches = 250;    // its later reports go to another instance
  uint32_t twins = 100;       // its first report goes out twice at once (two instances when there are)
};

struct Box {
  uint32_t number = 0;
  std::string platform, chipset, model, csid, mac_now;
  int kind = 0;  // the "manual" digit: 0, 1 or 2 (2 leaves out version and swtime)
  bool asks_again = false, confirms = false, switches = false, twins = false;
};

// Box `n` of the run `seed`: the same box for the same pair.
Box make_box(uint64_t seed, uint32_t n, const Mix& mix);

// The one-line report the box library writes; `sn` and `mac` are what the
// box holds ("UNPROVISIONED" and its factory address before provisioning).
std::string report_text(const Box& box, const std::string& sn, const std::string& mac);
// A framed sealed message: 2-byte big-endian length, the sealed bytes.
std::string frame(const Key& key, const std::string& text);
// The opened text of a framed sealed message; false when it is not one.
bool unframe(const Key& key, const std::string& body, std::string* text);
// An identity reply's fields; false unless it holds exactly sn and mac as strings.
bool parse_identity(const std::string& text, Identity* out);

// Where the instances are now: a restart gives one another port, and it is
// down from just before it is killed until its next start.
class Endpoints {
 public:
  explicit Endpoints(size_t count) : ports_(count) {}
  size_t size() const { return ports_.size(); }
  void set(size_t i, uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_[i] = port;
  }
  void set_down(size_t i) { set(i, 0); }
  uint16_t port(size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_[i];
  }
  // The port of `preferred`, or of the next instance that is up; false when
  // all are down.
  bool pick(size_t preferred, size_t* which, uint16_t* port) const;

 private:
  mutable std::mutex mu_;
  std::vector<uint16_t> ports_;
};

struct Options {
  uint32_t boxes = 200;
  uint32_t lines = 8;
  uint64_t seed = 1;
  Mix mix;
  // A benchmark's run: lines stop taking boxes after this long (0: all boxes).
  uint32_t duration_ms = 0;
  // Tries of one exchange before the box gives up; the run's own limit.
  uint32_t attempts = 1000;
  uint32_t request_timeout_ms = 15000;
  uint32_t run_deadline_ms = 150000;
  // The wait after a refused or broken connection (the service restarting).
  uint32_t backoff_ms = 20;
};

struct BoxRecord {
  Box box;
  bool taken = false;             // a line ran it
  std::vector<Identity> answers;  // every identity it was ever given, in order
  bool confirm_answered = false;  // its confirming report got an answer
  bool gave_up = false;
  std::vector<std::string> problems;  // replies that were not what a box can take
};

struct Stats {
  uint64_t requests = 0, identities = 0, connection_failures = 0;
  std::map<long, uint64_t> statuses;  // HTTP status -> count (0: no reply)
  std::map<int, uint64_t> failures;   // libcurl's code of a request without reply -> count
  std::vector<uint32_t> latency_us;   // of each request answered with an identity
  uint64_t elapsed_ms = 0;
};

struct RunRecord {
  std::vector<BoxRecord> boxes;  // the boxes a line took
  Stats stats;
};

// Runs the boxes over the lines against 127.0.0.1 at the endpoints' ports:
// line l prefers instance l % count. Answers are counted as they come, so
// another thread can wait for the nth (an event of the run, not a time).
class Line {
 public:
  Line(const Options& options, const Key& key, const Endpoints& endpoints);
  RunRecord run();
  // Waits up to `wait_ms` for `n` identities given so far, or the run's end.
  // True when they came.
  bool wait_identities(uint64_t n, uint32_t wait_ms);
  uint64_t identities() const { return identities_.load(); }
  bool finished() const;
  // Ends the run early: every box gives up at its next try.
  void cancel() { cancelled_.store(true); }

 private:
  void run_box(uint32_t line, BoxRecord* rec, Stats* stats);
  bool exchange(uint32_t line, BoxRecord* rec, const std::string& sn, const std::string& mac, bool twice, bool switched,
                Stats* stats);
  void counted();

  Options options_;
  unsigned char key_[16];
  const Endpoints& endpoints_;
  std::atomic<uint32_t> next_box_{0};
  std::atomic<uint64_t> identities_{0};
  std::atomic<bool> cancelled_{false};
  uint64_t start_ms_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool finished_ = false;
};

// One row of `provisionctl export`.
struct LedgerRow {
  std::string csid, platform, model, serial, mac;
  int64_t requests = 0;
  bool confirmed = false;
  std::string revoked;
};
// Reads the export, header first; false with the cause.
bool parse_export(const std::string& csv, std::vector<LedgerRow>* rows, std::string* error);

// What the service was set up to hand out.
struct Scheme {
  std::string model;   // "*": every model without a scheme of its own
  std::string prefix;  // serial = prefix + `width` decimal digits
  int width = 6;
  uint64_t first = 1;
};
struct Expect {
  std::vector<Scheme> schemes;
  uint64_t pool_first = 0, pool_last = 0;  // one range
  // Nothing was revoked: each scheme's serials and the pool's addresses
  // were handed out without a gap.
  bool gapless = true;
  // No instance was killed: every request the ledger counts was answered,
  // so a row counts exactly the answers its box got. Under kill -9 a reply
  // may be lost after its commit, and a row may count more.
  bool every_commit_answered = true;
};

// The checks of a run; each problem found, in words (empty: none).
std::vector<std::string> check_run(const RunRecord& run, const Expect& expect);
std::vector<std::string> check_ledger(const RunRecord& run, const std::vector<LedgerRow>& rows, const Expect& expect);

// The service as the tests run it: its files in `dir`, instances on loopback
// ports of their own.
struct ServiceSetup {
  std::string provisiond, provisionctl;  // the programs
  std::string dir;                       // configuration, logs (and a SQLite ledger)
  std::string database;                  // "sqlite:PATH" or "postgresql:CONNINFO"
  std::string key_hex;
  int workers = 4;
  std::string pool_range = "02a0b0000000-02a0b0000fff";
  std::string aw_prefix = "TAV-AW", am_prefix = "TAV-AM";
  uint32_t start_wait_ms = 60000;
};

// What a service of `setup` hands out.
Expect expect_of(const ServiceSetup& setup);

class Service {
 public:
  Service(const ServiceSetup& setup, size_t instances);
  ~Service();
  // Writes the configuration (mode 600) and creates the schema.
  bool init(std::string* error);
  // Starts instance i and waits for its ready line; a previous process of
  // it must be gone. Its port is then in endpoints().
  bool start(size_t i, std::string* error);
  // Marks instance i down, SIGKILLs it and reaps it.
  bool kill(size_t i, std::string* error);
  // SIGTERM; false unless it ended with status 0.
  bool stop(size_t i, std::string* error);
  bool export_ledger(std::vector<LedgerRow>* rows, std::string* error);
  Endpoints& endpoints() { return endpoints_; }
  // The metrics port of instance i's last start (0: none said).
  uint16_t metrics_port(size_t i) const { return metrics_ports_[i]; }
  const std::string& config_path() const { return config_; }
  Expect expect() const { return expect_of(setup_); }
  // Lines of the instances' logs so far (every start of each) that hold `text`.
  std::vector<std::string> log_lines_with(const std::string& text) const;

 private:
  bool run_tool(const std::vector<std::string>& args, std::string* out, std::string* error);

  ServiceSetup setup_;
  std::string config_;
  Endpoints endpoints_;
  std::vector<std::unique_ptr<stb::testing::ServerProcess>> processes_;
  std::vector<unsigned> starts_;
  std::vector<uint16_t> metrics_ports_;
};

}  // namespace stb::factory::line
