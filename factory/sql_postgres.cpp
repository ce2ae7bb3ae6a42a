// The ledger on PostgreSQL, for several service instances on one pool: every
// write transaction first takes one transaction-scoped advisory lock, so
// allocations of all instances follow one another; the UNIQUE keys hold
// even if that were ever bypassed. Commits are synchronous.
#include "sql.h"

#include <libpq-fe.h>

#include <cstring>

namespace stb::factory {

namespace {

// The ledger's lock: any fixed number; only this service takes it.
constexpr const char* kLockSql = "SELECT pg_advisory_xact_lock(7305871)";

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// '?' placeholders as PostgreSQL's $1, $2, ... (the ledger's statements
// carry no '?' inside literals).
std::string numbered(const char* sql) {
  std::string out;
  int n = 0;
  for (const char* p = sql; *p != '\0'; ++p) {
    if (*p == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += *p;
    }
  }
  return out;
}

class PostgresSql final : public Sql {
 public:
  explicit PostgresSql(PGconn* conn) : conn_(conn) {}
  ~PostgresSql() override { PQfinish(conn_); }
  Kind kind() const override { return Kind::kPostgres; }

  bool exec(const char* sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows) override {
    error_.clear();
    unique_violation_ = false;
    // A connection lost between transactions is made again; inside one, the
    // transaction is gone and the error stands.
    if (PQstatus(conn_) != CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_INTRANS) PQreset(conn_);
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].type == SqlValue::Type::kInt) {
        texts[i] = std::to_string(params[i].i);
        values[i] = texts[i].c_str();
      } else if (params[i].type == SqlValue::Type::kText) {
        values[i] = params[i].s.c_str();
      }
    }
    const std::string text = numbered(sql);
    Result r(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                          nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
      unique_violation_ = state != nullptr && std::strcmp(state, "23505") == 0;
      error_ = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_);
      while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' ')) error_.pop_back();
      if (error_.empty()) error_ = "PostgreSQL failed without a message";
      return false;
    }
    if (rows != nullptr && status == PGRES_TUPLES_OK) {
      const int n = PQntuples(r.get()), cols = PQnfields(r.get());
      for (int i = 0; i < n; ++i) {
        SqlRow row;
        for (int c = 0; c < cols; ++c) row.emplace_back(PQgetisnull(r.get(), i, c) ? "" : PQgetvalue(r.get(), i, c));
        rows->push_back(std::move(row));
      }
    }
    return true;
  }

  bool begin_write() override {
    if (!exec("BEGIN", {}, nullptr)) return false;
    if (exec(kLockSql, {}, nullptr)) return true;
    rollback();
    return false;
  }
  bool commit() override {
    if (exec("COMMIT", {}, nullptr)) return true;
    rollback();
    return false;
  }
  void rollback() override {
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    const std::string why = error_;
    Result r(PQexec(conn_, "ROLLBACK"));
    error_ = why;
  }

 private:
  PGconn* conn_;
};

}  // namespace

std::unique_ptr<Sql> open_sql(const std::string& database, bool create, std::string* error) {
  if (database.rfind("sqlite:", 0) == 0) return open_sqlite(database.substr(7), create, error);
  if (database.rfind("postgresql:", 0) != 0) {
    *error = "database \"" + database + "\" is neither sqlite:PATH nor postgresql:CONNINFO";
    return nullptr;
  }
  std::string conninfo = database.substr(11);
  // "postgresql://..." keeps its scheme: libpq reads it as a URI.
  if (conninfo.rfind("//", 0) == 0) conninfo = "postgresql:" + conninfo;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    *error = std::string("cannot connect to PostgreSQL: ") + (conn != nullptr ? PQerrorMessage(conn) : "out of memory");
    while (!error->empty() && error->back() == '\n') error->pop_back();
    PQfinish(conn);
    return nullptr;
  }
  std::unique_ptr<Sql> sql = std::make_unique<PostgresSql>(conn);
  // An answer leaves only after its commit is durable, whatever the
  // server's default.
  if (!sql->exec("SET synchronous_commit = on") || !sql->exec("SET client_min_messages = warning") ||
      !sql->exec("SET lock_timeout = '30s'") || !sql->exec("SET statement_timeout = '60s'")) {
    *error = "PostgreSQL: " + sql->error();
    return nullptr;
  }
  return sql;
}

}  // namespace stb::factory
