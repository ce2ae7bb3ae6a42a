// The two databases of the ledger behind one small interface: statements with
// '?' parameters, rows as text, and a write transaction that admits one
// writer at a time across every process sharing the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace stb::factory {

struct SqlValue {
  enum class Type { kNull, kInt, kText } type = Type::kNull;
  int64_t i = 0;
  std::string s;
  static SqlValue null() { return {}; }
  static SqlValue of(int64_t v) { return {Type::kInt, v, {}}; }
  static SqlValue of(std::string v) { return {Type::kText, 0, std::move(v)}; }
};

// A row's columns as text; a NULL reads as "".
using SqlRow = std::vector<std::string>;

class Sql {
 public:
  enum class Kind { kSqlite, kPostgres };
  virtual ~Sql() = default;
  virtual Kind kind() const = 0;
  // Runs one statement; its rows go to `rows` when given. False on an error
  // (error() says which; unique_violation() tells a broken UNIQUE key).
  virtual bool exec(const char* sql, const std::vector<SqlValue>& params = {}, std::vector<SqlRow>* rows = nullptr) = 0;
  // BEGIN with the database's write lock taken at once: SQLite's BEGIN
  // IMMEDIATE, PostgreSQL's transaction advisory lock.
  virtual bool begin_write() = 0;
  virtual bool commit() = 0;
  virtual void rollback() = 0;
  const std::string& error() const { return error_; }
  bool unique_violation() const { return unique_violation_; }

 protected:
  std::string error_;
  bool unique_violation_ = false;
};

// "sqlite:PATH" or "postgresql:CONNINFO" (a libpq key=value string or URI).
// `create`: SQLite may make the file (provisionctl init); otherwise a missing
// file is an error, so a mistyped path does not start an empty ledger.
std::unique_ptr<Sql> open_sql(const std::string& database, bool create, std::string* error);
// The SQLite back end behind open_sql ("sqlite:" taken off).
std::unique_ptr<Sql> open_sqlite(const std::string& path, bool create, std::string* error);

}  // namespace stb::factory
