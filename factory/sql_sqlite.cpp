// The ledger on SQLite: one file, WAL with synchronous=FULL so a commit is on
// the disk before the answer leaves; BEGIN IMMEDIATE takes the write lock
// before the first read, so two writers (threads or processes) never both
// read the same counter.
#include "sql.h"

#include <sqlite3.h>

#include <unistd.h>

#include <cstring>

namespace stb::factory {

namespace {

// How long a statement waits for another connection's lock before it fails as busy: 30 seconds.
constexpr int kBusyMs = 30000;

// Owns one prepared statement for the length of an exec() call. After a failed prepare stmt_ stays
// null, which sqlite3_finalize accepts.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { prepared_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int prepared() const { return prepared_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepared_ = SQLITE_ERROR;
};

class SqliteSql final : public Sql {
 public:
  explicit SqliteSql(sqlite3* db) : db_(db) {}
  // Each Statement lives only inside exec(), so none is left open here to make the close fail as
  // busy.
  ~SqliteSql() override { sqlite3_close(db_); }
  Kind kind() const override { return Kind::kSqlite; }

  bool exec(const char* sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows) override {
    error_.clear();
    unique_violation_ = false;
    Statement st(db_, sql);
    if (st.prepared() != SQLITE_OK) return failed();
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1, so params[0] binds to the first '?'. A value beyond the
      // last '?' fails the bind, and exec() with it.
      const int at = static_cast<int>(i + 1);
      const SqlValue& v = params[i];
      int rc = SQLITE_OK;
      if (v.type == SqlValue::Type::kInt) {
        rc = sqlite3_bind_int64(st.get(), at, v.i);
      } else if (v.type == SqlValue::Type::kText) {
        rc = sqlite3_bind_text(st.get(), at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(st.get(), at);
      }
      if (rc != SQLITE_OK) return failed();
    }
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return failed();
      // Keeps stepping even when the caller wants no rows: the statement has finished only at
      // SQLITE_DONE.
      if (rows == nullptr) continue;
      SqlRow row;
      const int n = sqlite3_column_count(st.get());
      for (int c = 0; c < n; ++c) {
        const unsigned char* text = sqlite3_column_text(st.get(), c);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows->push_back(std::move(row));
    }
  }

  bool begin_write() override { return exec("BEGIN IMMEDIATE", {}, nullptr); }
  bool commit() override {
    if (exec("COMMIT", {}, nullptr)) return true;
    // A failed COMMIT can leave the transaction open: end it, so the next
    // batch starts clean.
    const std::string why = error_;
    // Autocommit is off only while a transaction is open. The ROLLBACK goes through exec(), which
    // clears error_, hence the saved copy of the COMMIT's message.
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK", {}, nullptr);
    error_ = why;
    return false;
  }
  // Does nothing when no transaction is open, so it may follow a failed begin_write() or commit().
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) {
      const std::string why = error_;
      exec("ROLLBACK", {}, nullptr);
      error_ = why;
    }
  }

 private:
  // Must run before the Statement is finalized or another call uses db_, since SQLite keeps only
  // the latest error. The extended code tells a duplicate key from other constraint failures, such
  // as NOT NULL.
  bool failed() {
    error_ = sqlite3_errmsg(db_);
    unique_violation_ = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
                        sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY;
    return false;
  }
  sqlite3* db_;
};

}  // namespace

std::unique_ptr<Sql> open_sqlite(const std::string& path, bool create, std::string* error) {
  if (!create && ::access(path.c_str(), F_OK) != 0) {
    *error = "no ledger at " + path + " (" + std::strerror(errno) + "): make it with provisionctl init";
    return nullptr;
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // A failed open can still hand back a handle, which must be closed, but only after its message
    // has been read.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  std::unique_ptr<Sql> sql = std::make_unique<SqliteSql>(db);
  std::vector<SqlRow> rows;
  // SQLite answers with the mode now in force and reports no error if it could not switch: an
  // in-memory database answers "memory". So the row itself is checked.
  if (!sql->exec("PRAGMA journal_mode=WAL", {}, &rows) || rows.empty() || rows[0][0] != "wal" ||
      !sql->exec("PRAGMA synchronous=FULL") || !sql->exec("PRAGMA foreign_keys=ON")) {
    *error = path + ": cannot set WAL with synchronous=FULL: " + sql->error();
    return nullptr;
  }
  return sql;
}

}  // namespace stb::factory
