#include "statement.h"

#include <fmt/format.h>

#include <type_traits>

namespace velk::document::sqlite {
namespace {

const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) { ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) n = 1;
    else if (b >= 0xE0 && b <= 0xEF) { n = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
    else return false;
    if (i + n >= s.size()) return false;  // sequence cut short
    for (int k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

DbResult<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3* db = connection.db();
  sqlite3_stmt* stmt = connection.statements().take(sql);
  if (stmt == nullptr &&
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return err(last_database_error(db));
  }
  return Statement(db, stmt, &connection.statements(), sql);
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset ends the statement's read or write before it waits in the cache;
  // an error it repeats was reported by the step that met it.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cache_->put_back(std::move(sql_), stmt_);
}

DbResult<std::monostate> Statement::bind_all(const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt_, index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt_, index, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // A zero-length blob still binds as a BLOB, never as NULL.
            return sqlite3_bind_blob64(stmt_, index, v.empty() ? "" : static_cast<const void*>(v.data()),
                                       v.size(), SQLITE_TRANSIENT);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) return err(last_database_error(db_));
  }
  return std::monostate{};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(last_database_error(db_));
}

DbResult<std::monostate> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return err(std::move(row).error());
    if (!*row) return std::monostate{};
  }
}

DatabaseError Statement::wrong_type(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return DatabaseError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                       fmt::format("invalid column type {} at index: {}, name: {}",
                                   class_name(sqlite3_column_type(stmt_, column)), column,
                                   name ? name : "")};
}

DbResult<Bytes> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return err(wrong_type(column));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? Bytes(p, p + n) : Bytes{};
}

DbResult<std::optional<Bytes>> Statement::blob_or_null(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<Bytes>{};
  auto b = blob(column);
  if (!b) return err(std::move(b).error());
  return std::optional<Bytes>(std::move(b).value());
}

DbResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return err(wrong_type(column));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  std::string out = p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  if (!valid_utf8(out)) {
    return err(DatabaseError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                             fmt::format("invalid UTF-8 text at index: {}", column)});
  }
  return out;
}

DbResult<std::optional<std::string>> Statement::text_or_null(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(column);
  if (!t) return err(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

DbResult<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return err(wrong_type(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::monostate> execute(Connection& db, std::string_view sql,
                                 const std::vector<SqlParam>& params) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return err(std::move(stmt).error());
  auto bound = stmt->bind_all(params);
  if (!bound) return bound;
  return stmt->run();
}

}  // namespace velk::document::sqlite
