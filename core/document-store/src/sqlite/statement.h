// A prepared statement with checked binding and column reads. Column reads
// insist on the stored class, so a row written in another form fails as a
// database error instead of being coerced.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/database_error.h"
#include "velk/document/hash.h"
#include "velk/document/sqlite/connection.h"
#include "velk/document/sqlite/filter_sql.h"

namespace velk::document::sqlite {

template <typename T>
using DbResult = Result<T, DatabaseError>;

class Statement {
 public:
  // The connection's kept statement for `sql` (prepared on first use); it
  // goes back to the connection's cache when this Statement ends. Only under
  // the connection's lock.
  static DbResult<Statement> prepare(Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), cache_(other.cache_), sql_(std::move(other.sql_)) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds to ?1, ?2, ... in order.
  DbResult<std::monostate> bind_all(const std::vector<SqlParam>& params);
  // True on a row, false when done.
  DbResult<bool> step();
  // Steps to the end; for statements without rows.
  DbResult<std::monostate> run();

  DbResult<Bytes> blob(int column) const;
  DbResult<std::optional<Bytes>> blob_or_null(int column) const;
  DbResult<std::string> text(int column) const;
  DbResult<std::optional<std::string>> text_or_null(int column) const;
  DbResult<std::int64_t> integer(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string_view sql)
      : db_(db), stmt_(stmt), cache_(cache), sql_(sql) {}
  DatabaseError wrong_type(int column) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  StatementCache* cache_;  // where the statement goes back to
  std::string sql_;        // its key there
};

// Parameter helpers: a hash binds as its 32 bytes.
inline SqlParam blob_param(const Hash& h) { return Bytes(h.bytes().begin(), h.bytes().end()); }
inline SqlParam opt_blob_param(const std::optional<Hash>& h) {
  return h ? blob_param(*h) : SqlParam{};
}

// Runs `sql` with `params` and reads every result row with `read_row`
// (a callable taking the Statement and returning DbResult<Row>).
template <typename Row, typename ReadRow>
DbResult<std::vector<Row>> read_rows(Connection& db, std::string_view sql,
                                     const std::vector<SqlParam>& params, ReadRow read_row) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return err(std::move(more).error());
    if (!*more) return rows;
    auto row = read_row(*stmt);
    if (!row) return err(std::move(row).error());
    rows.push_back(std::move(row).value());
  }
}

// Runs `sql` with `params` and no result rows.
DbResult<std::monostate> execute(Connection& db, std::string_view sql,
                                 const std::vector<SqlParam>& params);

}  // namespace velk::document::sqlite
