// The ledger: which chip holds which identity, on SQLite or PostgreSQL.
// A chip is its platform and chip identifier; it holds at most one live
// identity (a UNIQUE key over the live rows), a serial number or MAC address
// is handed out once ever (UNIQUE keys over every row, revoked ones too), and
// each scheme's and pool's next value lives in the same transaction as the
// assignment that takes it, so a failure leaves no gap and no double.
#pragma once

#include "config.h"
#include "request.h"
#include "sql.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace stb::factory {

inline constexpr int kSchemaVersion = 1;

enum class Outcome {
  kAssigned,          // a new identity
  kRepeated,          // the chip's identity again
  kConfirmed,         // again, and the report carried it: the box holds it
  kRefused,           // unknown platform or a chip identifier not of its form
  kNoRule,            // no serial scheme or pool for the model
  kSerialsExhausted,  // the scheme's counter has no number left in its width
  kPoolEmpty,         // no address left in the pool
  kUnavailable,       // the ledger failed: nothing was committed
};
const char* outcome_name(Outcome o);

// One exchange's work in a batch.
struct Job {
  Decoded decoded;  // kReport, kUnknownPlatform or kBadChipId
  std::string peer;
  int64_t now_ms = 0;
  // Results.
  Outcome outcome = Outcome::kUnavailable;
  std::string serial, mac;
  std::string detail;   // why, for a refusal or a failure
  std::string warning;  // a pool or scheme running low
};

struct LedgerEntry {
  std::string csid, platform, model, serial, mac;
  int64_t first_request = 0, last_request = 0, requests = 0;
  int64_t confirmed_at = 0, revoked_at = 0;  // 0: not
  std::string revoked_reason, instance;
};

struct Use {
  std::string kind, name;  // "serial" or "pool"
  uint64_t size = 0, allocated = 0, confirmed = 0, revoked = 0, left = 0;
  uint64_t warn_below = 0;
};

struct Refusal {
  int64_t at = 0;
  std::string instance, peer, platform, csid, model, reason;
};

class Ledger {
 public:
  // Opens the database of `config` (create: provisionctl init may make a new
  // SQLite file).
  static std::unique_ptr<Ledger> open(const Config& config, bool create, std::string* error);

  // Creates the schema when there is none; a known version is left as it is.
  bool init(std::string* error);
  // The service's start: the schema must be this version; the configuration's
  // schemes and pools get their counters.
  bool prepare(std::string* error);

  // The jobs in one write transaction, in order. When the commit fails every
  // job's outcome is kUnavailable.
  void run(const std::vector<Job*>& jobs);

  bool use(std::vector<Use>* out, std::string* error);
  // By "csid", "serial" or "mac"; every row, revoked ones too.
  bool find(const std::string& field, const std::string& value, std::vector<LedgerEntry>* out, std::string* error);
  bool all(std::vector<LedgerEntry>* out, std::string* error);
  bool refusals(std::vector<Refusal>* out, std::string* error);
  // Revokes the live identity of the chip with `csid` (of `platform`, when
  // not empty): the chip's next request gets a new one, and its MAC address
  // stays booked, never handed out again.
  bool revoke(const std::string& platform, const std::string& csid, const std::string& reason, int64_t now_ms,
              LedgerEntry* revoked, std::string* error);

 private:
  Ledger(const Config& config, std::unique_ptr<Sql> sql) : config_(config), sql_(std::move(sql)) {}
  bool schema_version(int* version, std::string* error);
  bool run_one(Job& job);
  bool allocate(Job& job, const Report& r, const std::string& csid);
  // Records the job's report as refused, with `reason` as its outcome's cause.
  bool refuse(Job& job, Outcome outcome, const std::string& reason);
  // Counts the rows of `column` (scheme or pool) `name`: all, confirmed, revoked.
  bool count_rows(const char* column, const std::string& name, Use* use, std::string* error);
  bool select_entries(const char* where, const std::vector<SqlValue>& params, std::vector<LedgerEntry>* out,
                      std::string* error);

  const Config& config_;
  std::unique_ptr<Sql> sql_;
};

// Milliseconds since 1970 (UTC): the times the ledger keeps.
int64_t wall_ms();

// A chip identifier or address as the ledger keeps it: lower case (a
// firmware that prints the fuse in capitals is still the same chip).
std::string lower(std::string s);

// 10 to the power `width`, the end of a scheme's counter.
uint64_t serial_limit(int width);
// The first address of `pool` above `last` (-1: none handed out yet).
bool next_address(const MacPool& pool, int64_t last, uint64_t* out);
// How many addresses of `pool` lie above `last`.
uint64_t addresses_left(const MacPool& pool, int64_t last);

}  // namespace stb::factory
