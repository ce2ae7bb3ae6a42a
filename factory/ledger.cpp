#include "ledger.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace stb::factory {

namespace {

// One text for both databases: BIGINT is an integer to SQLite, and both
// keep UNIQUE keys over partial indexes.
const char* const kSchema[] = {
    "CREATE TABLE ledger_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE serial_counters (scheme TEXT PRIMARY KEY, next BIGINT NOT NULL)",
    // The last address handed out of each pool, -1 before the first.
    "CREATE TABLE pool_cursors (pool TEXT PRIMARY KEY, last_mac BIGINT NOT NULL)",
    // One row per identity ever handed out. A revoked row stays: its MAC
    // address and serial number are never given again.
    "CREATE TABLE assignments ("
    " mac TEXT PRIMARY KEY,"
    " serial TEXT NOT NULL UNIQUE,"
    " platform TEXT NOT NULL, csid TEXT NOT NULL, model TEXT NOT NULL,"
    " scheme TEXT NOT NULL, pool TEXT NOT NULL,"
    " first_request BIGINT NOT NULL, last_request BIGINT NOT NULL, requests BIGINT NOT NULL,"
    " confirmed_at BIGINT, revoked_at BIGINT, revoked_reason TEXT, instance TEXT NOT NULL)",
    // A chip holds one live identity, whatever the code above does.
    "CREATE UNIQUE INDEX assignments_live_chip ON assignments (platform, csid) WHERE revoked_at IS NULL",
    "CREATE INDEX assignments_csid ON assignments (csid)",
    "CREATE TABLE refusals (at BIGINT NOT NULL, instance TEXT NOT NULL, peer TEXT NOT NULL, platform TEXT NOT NULL,"
    " csid TEXT NOT NULL, model TEXT NOT NULL, reason TEXT NOT NULL)",
};

int64_t to_int(const std::string& s) { return s.empty() ? 0 : std::strtoll(s.c_str(), nullptr, 10); }

std::string serial_text(const SerialScheme& s, uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < static_cast<std::size_t>(s.width)) digits.insert(0, s.width - digits.size(), '0');
  return s.prefix + digits;
}

constexpr const char* kEntryColumns =
    "SELECT csid, platform, model, serial, mac, first_request, last_request, requests, confirmed_at, revoked_at,"
    " revoked_reason, instance FROM assignments";

}  // namespace

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kAssigned: return "assigned";
    case Outcome::kRepeated: return "repeated";
    case Outcome::kConfirmed: return "confirmed";
    case Outcome::kRefused: return "refused";
    case Outcome::kNoRule: return "no-rule";
    case Outcome::kSerialsExhausted: return "serials-exhausted";
    case Outcome::kPoolEmpty: return "pool-empty";
    case Outcome::kUnavailable: return "unavailable";
  }
  return "?";
}

uint64_t serial_limit(int width) {
  uint64_t n = 1;
  for (int i = 0; i < width; ++i) n *= 10;
  return n;
}

bool next_address(const MacPool& pool, int64_t last, uint64_t* out) {
  for (const MacRange& r : pool.ranges) {
    if (last < static_cast<int64_t>(r.first)) {
      *out = r.first;
      return true;
    }
    if (last < static_cast<int64_t>(r.last)) {
      *out = static_cast<uint64_t>(last) + 1;
      return true;
    }
  }
  return false;
}

uint64_t addresses_left(const MacPool& pool, int64_t last) {
  uint64_t n = 0;
  for (const MacRange& r : pool.ranges) {
    if (last < static_cast<int64_t>(r.first)) {
      n += r.last - r.first + 1;
    } else if (last < static_cast<int64_t>(r.last)) {
      n += r.last - static_cast<uint64_t>(last);
    }
  }
  return n;
}

std::unique_ptr<Ledger> Ledger::open(const Config& config, bool create, std::string* error) {
  std::unique_ptr<Sql> sql = open_sql(config.database, create, error);
  if (!sql) return nullptr;
  return std::unique_ptr<Ledger>(new Ledger(config, std::move(sql)));
}

bool Ledger::schema_version(int* version, std::string* error) {
  std::vector<SqlRow> rows;
  const char* probe = sql_->kind() == Sql::Kind::kSqlite
                          ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'ledger_meta'"
                          : "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"
                            " AND table_name = 'ledger_meta'";
  if (!sql_->exec(probe, {}, &rows) || rows.empty()) {
    *error = "cannot read the ledger's schema: " + sql_->error();
    return false;
  }
  if (rows[0][0] == "0") {
    *version = 0;
    return true;
  }
  rows.clear();
  if (!sql_->exec("SELECT value FROM ledger_meta WHERE name = 'schema_version'", {}, &rows) || rows.empty()) {
    *error = "the ledger has no schema version: " + sql_->error();
    return false;
  }
  *version = static_cast<int>(to_int(rows[0][0]));
  return true;
}

bool Ledger::init(std::string* error) {
  if (!sql_->begin_write()) {
    *error = "cannot begin: " + sql_->error();
    return false;
  }
  int version = 0;
  if (!schema_version(&version, error)) {
    sql_->rollback();
    return false;
  }
  if (version == kSchemaVersion) {
    sql_->rollback();
    return true;
  }
  if (version != 0) {
    sql_->rollback();
    *error = "the ledger has schema version " + std::to_string(version) + ", this program knows " +
             std::to_string(kSchemaVersion);
    return false;
  }
  for (const char* statement : kSchema) {
    if (!sql_->exec(statement)) {
      *error = "cannot create the schema: " + sql_->error();
      sql_->rollback();
      return false;
    }
  }
  if (!sql_->exec("INSERT INTO ledger_meta (name, value) VALUES ('schema_version', ?)",
                  {SqlValue::of(std::to_string(kSchemaVersion))}) ||
      !sql_->commit()) {
    *error = "cannot create the schema: " + sql_->error();
    sql_->rollback();
    return false;
  }
  return true;
}

bool Ledger::prepare(std::string* error) {
  int version = 0;
  if (!schema_version(&version, error)) return false;
  if (version == 0) {
    *error = "the database has no ledger yet: make it with provisionctl init";
    return false;
  }
  if (version != kSchemaVersion) {
    *error = "the ledger has schema version " + std::to_string(version) + ", this program knows " +
             std::to_string(kSchemaVersion);
    return false;
  }
  if (!sql_->begin_write()) {
    *error = "cannot begin: " + sql_->error();
    return false;
  }
  bool ok = true;
  for (const SerialScheme& s : config_.serials) {
    ok = ok && sql_->exec("INSERT INTO serial_counters (scheme, next) VALUES (?, ?) ON CONFLICT (scheme) DO NOTHING",
                          {SqlValue::of(s.name), SqlValue::of(static_cast<int64_t>(s.first))});
  }
  for (const MacPool& p : config_.pools) {
    ok = ok && sql_->exec("INSERT INTO pool_cursors (pool, last_mac) VALUES (?, -1) ON CONFLICT (pool) DO NOTHING",
                          {SqlValue::of(p.name)});
  }
  if (!ok || !sql_->commit()) {
    *error = "cannot set up the counters: " + sql_->error();
    sql_->rollback();
    return false;
  }
  return true;
}

void Ledger::run(const std::vector<Job*>& jobs) {
  if (jobs.empty()) return;
  auto unavailable = [&](const std::string& why) {
    for (Job* j : jobs) {
      j->outcome = Outcome::kUnavailable;
      j->serial.clear();
      j->mac.clear();
      j->detail = why;
    }
  };
  if (!sql_->begin_write()) {
    unavailable("cannot begin: " + sql_->error());
    return;
  }
  for (Job* j : jobs) {
    // Each job under a savepoint: one job's failed statement undoes only its
    // own work, and PostgreSQL's transaction stays usable.
    if (!sql_->exec("SAVEPOINT job")) {
      sql_->rollback();
      unavailable("cannot set a savepoint: " + sql_->error());
      return;
    }
    if (run_one(*j)) {
      if (!sql_->exec("RELEASE SAVEPOINT job")) {
        sql_->rollback();
        unavailable("cannot release a savepoint: " + sql_->error());
        return;
      }
    } else {
      // A statement's error, or the job's own cause when no statement failed.
      const std::string why = sql_->error().empty() ? j->detail : sql_->error();
      const bool doubled = sql_->unique_violation();
      if (!sql_->exec("ROLLBACK TO SAVEPOINT job") || !sql_->exec("RELEASE SAVEPOINT job")) {
        sql_->rollback();
        unavailable("cannot roll back a savepoint: " + sql_->error());
        return;
      }
      j->outcome = Outcome::kUnavailable;
      j->serial.clear();
      j->mac.clear();
      j->warning.clear();
      j->detail = (doubled ? "the ledger refused a second use of a key: " : "ledger: ") + why;
    }
  }
  if (!sql_->commit()) unavailable("cannot commit: " + sql_->error());
}

bool Ledger::refuse(Job& job, Outcome outcome, const std::string& reason) {
  const Report& r = job.decoded.report;
  job.outcome = outcome;
  job.detail = reason;
  return sql_->exec(
      "INSERT INTO refusals (at, instance, peer, platform, csid, model, reason) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {SqlValue::of(job.now_ms), SqlValue::of(config_.instance), SqlValue::of(job.peer), SqlValue::of(r.platform),
       SqlValue::of(lower(r.csid)), SqlValue::of(r.model), SqlValue::of(reason)});
}

bool Ledger::run_one(Job& job) {
  const Report& r = job.decoded.report;
  const std::string csid = lower(r.csid);
  job.detail.clear();
  job.warning.clear();
  if (job.decoded.verdict != Verdict::kReport) return refuse(job, Outcome::kRefused, job.decoded.why);

  std::vector<SqlRow> rows;
  if (!sql_->exec("SELECT serial, mac, confirmed_at FROM assignments WHERE platform = ? AND csid = ?"
                  " AND revoked_at IS NULL",
                  {SqlValue::of(r.platform), SqlValue::of(csid)}, &rows)) {
    return false;
  }
  if (rows.empty()) return allocate(job, r, csid);

  job.serial = rows[0][0];
  job.mac = rows[0][1];
  const bool holds = r.sn == job.serial && lower(r.mac) == job.mac;
  const bool newly = holds && rows[0][2].empty();
  job.outcome = holds ? Outcome::kConfirmed : Outcome::kRepeated;
  return sql_->exec(
      "UPDATE assignments SET last_request = ?, requests = requests + 1,"
      " confirmed_at = CASE WHEN ? = 1 THEN ? ELSE confirmed_at END WHERE mac = ?",
      {SqlValue::of(job.now_ms), SqlValue::of(static_cast<int64_t>(newly ? 1 : 0)), SqlValue::of(job.now_ms),
       SqlValue::of(job.mac)});
}

bool Ledger::allocate(Job& job, const Report& r, const std::string& csid) {
  const ModelRule* rule = config_.rule_for(r.model);
  if (rule == nullptr) return refuse(job, Outcome::kNoRule, "no serial scheme or pool for model \"" + r.model + "\"");
  const SerialScheme& scheme = *config_.serial(rule->serial);
  const MacPool& pool = *config_.pool(rule->pool);

  std::vector<SqlRow> rows;
  if (!sql_->exec("SELECT next FROM serial_counters WHERE scheme = ?", {SqlValue::of(scheme.name)}, &rows)) return false;
  if (rows.empty()) {
    job.detail = "no counter for serial scheme " + scheme.name;
    return false;
  }
  const uint64_t number = static_cast<uint64_t>(to_int(rows[0][0]));
  if (number >= serial_limit(scheme.width)) {
    return refuse(job, Outcome::kSerialsExhausted, "serial scheme " + scheme.name + " has no number left in " +
                                                  std::to_string(scheme.width) + " digits");
  }
  rows.clear();
  if (!sql_->exec("SELECT last_mac FROM pool_cursors WHERE pool = ?", {SqlValue::of(pool.name)}, &rows)) return false;
  if (rows.empty()) {
    job.detail = "no cursor for pool " + pool.name;
    return false;
  }
  int64_t last = to_int(rows[0][0]);
  uint64_t address = 0;
  // An address already in the ledger (booked by hand, or by a pool whose
  // ranges were moved) is stepped over, never given twice.
  for (;;) {
    if (!next_address(pool, last, &address)) {
      return refuse(job, Outcome::kPoolEmpty, "pool " + pool.name + " has no address left");
    }
    rows.clear();
    if (!sql_->exec("SELECT 1 FROM assignments WHERE mac = ?", {SqlValue::of(mac_text(address))}, &rows)) return false;
    if (rows.empty()) break;
    last = static_cast<int64_t>(address);
  }
  const std::string serial = serial_text(scheme, number);
  const std::string mac = mac_text(address);
  if (!sql_->exec("INSERT INTO assignments (mac, serial, platform, csid, model, scheme, pool, first_request,"
                  " last_request, requests, instance) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                  {SqlValue::of(mac), SqlValue::of(serial), SqlValue::of(r.platform), SqlValue::of(csid),
                   SqlValue::of(r.model), SqlValue::of(scheme.name), SqlValue::of(pool.name), SqlValue::of(job.now_ms),
                   SqlValue::of(job.now_ms), SqlValue::of(config_.instance)}) ||
      !sql_->exec("UPDATE serial_counters SET next = ? WHERE scheme = ?",
                  {SqlValue::of(static_cast<int64_t>(number + 1)), SqlValue::of(scheme.name)}) ||
      !sql_->exec("UPDATE pool_cursors SET last_mac = ? WHERE pool = ?",
                  {SqlValue::of(static_cast<int64_t>(address)), SqlValue::of(pool.name)})) {
    return false;
  }
  job.outcome = Outcome::kAssigned;
  job.serial = serial;
  job.mac = mac;
  const uint64_t left = addresses_left(pool, static_cast<int64_t>(address));
  const uint64_t numbers_left = serial_limit(scheme.width) - number - 1;
  if (left < pool.warn_below) {
    job.warning = "pool " + pool.name + " has " + std::to_string(left) + " addresses left (warn_below " +
                  std::to_string(pool.warn_below) + ")";
  } else if (numbers_left < pool.warn_below) {
    job.warning = "serial scheme " + scheme.name + " has " + std::to_string(numbers_left) + " numbers left";
  }
  return true;
}

bool Ledger::count_rows(const char* column, const std::string& name, Use* use, std::string* error) {
  const std::string sql = std::string("SELECT count(*), count(confirmed_at), count(revoked_at) FROM assignments WHERE ") +
                          column + " = ?";
  std::vector<SqlRow> rows;
  if (!sql_->exec(sql.c_str(), {SqlValue::of(name)}, &rows) || rows.empty()) {
    *error = sql_->error();
    return false;
  }
  use->allocated = static_cast<uint64_t>(to_int(rows[0][0]));
  use->confirmed = static_cast<uint64_t>(to_int(rows[0][1]));
  use->revoked = static_cast<uint64_t>(to_int(rows[0][2]));
  return true;
}

bool Ledger::use(std::vector<Use>* out, std::string* error) {
  std::vector<SqlRow> rows;
  for (const SerialScheme& s : config_.serials) {
    rows.clear();
    if (!sql_->exec("SELECT next FROM serial_counters WHERE scheme = ?", {SqlValue::of(s.name)}, &rows)) {
      *error = sql_->error();
      return false;
    }
    const uint64_t next = rows.empty() ? s.first : static_cast<uint64_t>(to_int(rows[0][0]));
    const uint64_t limit = serial_limit(s.width);
    Use u{"serial", s.name, limit - s.first, 0, 0, 0, limit - std::min(next, limit), 0};
    if (!count_rows("scheme", s.name, &u, error)) return false;
    out->push_back(u);
  }
  for (const MacPool& p : config_.pools) {
    rows.clear();
    if (!sql_->exec("SELECT last_mac FROM pool_cursors WHERE pool = ?", {SqlValue::of(p.name)}, &rows)) {
      *error = sql_->error();
      return false;
    }
    const int64_t last = rows.empty() ? -1 : to_int(rows[0][0]);
    Use u{"pool", p.name, p.size(), 0, 0, 0, addresses_left(p, last), p.warn_below};
    if (!count_rows("pool", p.name, &u, error)) return false;
    out->push_back(u);
  }
  return true;
}

bool Ledger::select_entries(const char* where, const std::vector<SqlValue>& params, std::vector<LedgerEntry>* out,
                            std::string* error) {
  std::vector<SqlRow> rows;
  const std::string sql = std::string(kEntryColumns) + where;
  if (!sql_->exec(sql.c_str(), params, &rows)) {
    *error = sql_->error();
    return false;
  }
  for (const SqlRow& row : rows) {
    LedgerEntry e{row[0], row[1], row[2], row[3], row[4], to_int(row[5]), to_int(row[6]), to_int(row[7]),
                  to_int(row[8]), to_int(row[9]), row[10], row[11]};
    out->push_back(std::move(e));
  }
  return true;
}

bool Ledger::find(const std::string& field, const std::string& value, std::vector<LedgerEntry>* out,
                  std::string* error) {
  if (field == "csid") return select_entries(" WHERE csid = ? ORDER BY first_request", {SqlValue::of(lower(value))}, out, error);
  if (field == "serial") return select_entries(" WHERE serial = ?", {SqlValue::of(value)}, out, error);
  if (field == "mac") return select_entries(" WHERE mac = ?", {SqlValue::of(lower(value))}, out, error);
  *error = "no field " + field;
  return false;
}

bool Ledger::all(std::vector<LedgerEntry>* out, std::string* error) {
  return select_entries(" ORDER BY scheme, serial", {}, out, error);
}

bool Ledger::refusals(std::vector<Refusal>* out, std::string* error) {
  std::vector<SqlRow> rows;
  if (!sql_->exec("SELECT at, instance, peer, platform, csid, model, reason FROM refusals ORDER BY at", {}, &rows)) {
    *error = sql_->error();
    return false;
  }
  for (const SqlRow& row : rows) out->push_back(Refusal{to_int(row[0]), row[1], row[2], row[3], row[4], row[5], row[6]});
  return true;
}

bool Ledger::revoke(const std::string& platform, const std::string& csid, const std::string& reason, int64_t now_ms,
                    LedgerEntry* revoked, std::string* error) {
  if (!sql_->begin_write()) {
    *error = "cannot begin: " + sql_->error();
    return false;
  }
  std::vector<LedgerEntry> live;
  const bool any_platform = platform.empty();
  std::vector<SqlValue> params{SqlValue::of(lower(csid))};
  if (!any_platform) params.push_back(SqlValue::of(platform));
  if (!select_entries(any_platform ? " WHERE csid = ? AND revoked_at IS NULL"
                                   : " WHERE csid = ? AND platform = ? AND revoked_at IS NULL",
                      params, &live, error)) {
    sql_->rollback();
    return false;
  }
  if (live.size() != 1) {
    sql_->rollback();
    *error = live.empty() ? "no live identity for chip " + csid
                          : "chip " + csid + " has live identities on several platforms: name one with --platform";
    return false;
  }
  if (!sql_->exec("UPDATE assignments SET revoked_at = ?, revoked_reason = ? WHERE mac = ?",
                  {SqlValue::of(now_ms), SqlValue::of(reason), SqlValue::of(live[0].mac)}) ||
      !sql_->commit()) {
    *error = sql_->error();
    sql_->rollback();
    return false;
  }
  *revoked = live[0];
  revoked->revoked_at = now_ms;
  revoked->revoked_reason = reason;
  return true;
}

}  // namespace stb::factory
