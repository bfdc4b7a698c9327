/*
 * Wraps one prepared statement, with rc_ carrying the first failure from preparing, binding or
 * stepping. Each bind reports through note(), and run() and first_column() refuse to step once rc_
 * holds an error, so a caller can bind a whole row and look at one result.
 */
#include "statement.h"

namespace velk::document {

// stmt_ is declared before rc_, so its nullptr initialiser runs before prepare stores the handle
// here.
Statement::Statement(sqlite3* db, const std::string& sql)
    : rc_(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Keeps the first error: a later bind that succeeds can't hide it.
void Statement::note(int rc) {
  if (rc_ == SQLITE_OK) rc_ = rc;
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL: SQLite reads a null
  // pointer as NULL, so give it a valid one.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  note(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

void Statement::bind_blob(int index, const std::optional<std::span<const std::uint8_t>>& bytes) {
  if (bytes) {
    bind_blob(index, *bytes);
  } else {
    note(sqlite3_bind_null(stmt_, index));
  }
}

void Statement::bind_int(int index, const std::optional<std::int64_t>& value) {
  note(value ? sqlite3_bind_int64(stmt_, index, *value) : sqlite3_bind_null(stmt_, index));
}

void Statement::bind_text(int index, const std::string& text) {
  note(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::run() {
  if (rc_ != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    rc_ = rc;
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> Statement::first_column() {
  if (rc_ != SQLITE_OK) return std::nullopt;
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt_, 0);
    // Copied at once, since the next step invalidates the pointer; a NULL column becomes an empty
    // string.
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) {
    rc_ = rc;
    return std::nullopt;
  }
  return out;
}

}  // namespace velk::document
