/*
 * Copies the connection's main database into an attached one, driven by a single SQL function. The
 * callback checks the target name, opens a savepoint and runs the copy, then releases the
 * savepoint or rolls back to it so that a failed export leaves no half-filled target. The copy
 * reads sqlite_schema and keeps a fixed order: tables, rows, indexes, views, triggers, then the
 * AUTOINCREMENT counters and two header values. Helpers return false and fill the caller's error
 * string, which ends up as the SQL error.
 */
#include "export_function.h"

#include <string>
#include <string_view>
#include <vector>

namespace velk::dbcrypt {
namespace {

// Doubling embedded quotes lets names with odd characters be spliced into SQL: a"b becomes "a""b".
std::string quoted(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + '"';
}

std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// May be given several statements separated by semicolons; sqlite3_exec stops at the first that
// fails.
bool exec(sqlite3* db, const std::string& sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// Rows of a one- or two-column text query.
bool query(sqlite3* db, const std::string& sql, std::vector<std::vector<std::string>>* rows,
           std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    // Rows are appended, so a caller that reuses its vector clears it first. A NULL column arrives
    // as an empty string.
    rows->push_back(std::move(row));
  }
  // The message is taken before sqlite3_finalize, since later calls on the connection may replace
  // it.
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

// SQLite stores every CREATE statement with its object name right after
// the keywords and without a schema; the copy goes into `target`.
bool in_target(const std::string& sql, const std::string& target, std::string* out) {
  static constexpr std::string_view kPrefixes[] = {"CREATE TABLE ", "CREATE UNIQUE INDEX ",
                                                    "CREATE INDEX ", "CREATE VIEW ",
                                                    "CREATE TRIGGER "};
  for (std::string_view prefix : kPrefixes) {
    // With target enc, CREATE TABLE t(a) becomes CREATE TABLE "enc".t(a). Text that matches no
    // prefix makes the export fail instead of silently leaving an object out.
    if (sql.compare(0, prefix.size(), prefix) == 0) {
      *out = std::string(prefix) + quoted(target) + "." + sql.substr(prefix.size());
      return true;
    }
  }
  return false;
}

bool create_all(sqlite3* db, const std::string& target, const std::string& select,
                std::string* error) {
  std::vector<std::vector<std::string>> rows;
  // The query is finished and finalized before the first CREATE runs, so no schema read is open
  // while the target's schema changes.
  if (!query(db, select, &rows, error)) return false;
  for (const auto& row : rows) {
    std::string create;
    if (!in_target(row[0], target, &create)) {
      *error = "sqlcipher_export: cannot copy schema entry: " + row[0];
      return false;
    }
    if (!exec(db, create, error)) return false;
  }
  return true;
}

bool copy_rows(sqlite3* db, const std::string& target, const std::string& table,
               std::string* error) {
  std::vector<std::vector<std::string>> columns;
  // Generated columns are computed again in the copy; they take no values.
  if (!query(db,
             "SELECT name FROM pragma_table_xinfo(" + literal(table) +
                 ", 'main') WHERE hidden = 0",
             &columns, error)) {
    return false;
  }
  std::string list;
  // Columns a and b give "a", "b". The same list names the target columns and the selected ones,
  // which keeps both sides aligned when generated columns are skipped.
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + quoted(c[0]);
  return exec(db,
              "INSERT INTO " + quoted(target) + "." + quoted(table) + " (" + list + ") SELECT " +
                  list + " FROM main." + quoted(table),
              error);
}

bool copy_database(sqlite3* db, const std::string& target, std::string* error) {
  const std::string schema = "SELECT sql FROM main.sqlite_schema WHERE ";
  // Names starting with sqlite_ are reserved for tables SQLite creates itself, so a CREATE for
  // them would be refused. substr compares the seven characters exactly, whereas in LIKE the
  // underscore would be a wildcard.
  const std::string user_tables =
      "type = 'table' AND rootpage > 0 AND substr(name, 1, 7) <> 'sqlite_'";
  std::vector<std::vector<std::string>> rows;
  if (!query(db, "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND rootpage = 0",
             &rows, error)) {
    return false;
  }
  if (!rows.empty()) {
    *error = "sqlcipher_export: virtual tables are not supported (" + rows[0][0] + ")";
    return false;
  }
  if (!create_all(db, target, schema + user_tables + " ORDER BY rowid", error)) return false;
  rows.clear();
  if (!query(db, "SELECT name FROM main.sqlite_schema WHERE " + user_tables + " ORDER BY rowid",
             &rows, error)) {
    return false;
  }
  for (const auto& row : rows) {
    if (!copy_rows(db, target, row[0], error)) return false;
  }
  // Indexes after the rows, triggers last so that they do not fire on the copy.
  if (!create_all(db, target, schema + "type = 'index' AND sql IS NOT NULL ORDER BY rowid",
                  error) ||
      !create_all(db, target,
                  schema + "type IN ('view', 'trigger') ORDER BY type = 'trigger', rowid", error)) {
    return false;
  }
  rows.clear();
  if (!query(db, "SELECT 1 FROM main.sqlite_schema WHERE name = 'sqlite_sequence'", &rows,
             error)) {
    return false;
  }
  // Copying rows into AUTOINCREMENT tables has already made SQLite write counters into the target,
  // so those go first; otherwise each such table would have two entries.
  if (!rows.empty() &&
      !exec(db,
            "DELETE FROM " + quoted(target) + ".sqlite_sequence; INSERT INTO " + quoted(target) +
                ".sqlite_sequence SELECT * FROM main.sqlite_sequence",
            error)) {
    return false;
  }
  rows.clear();
  if (!query(db, "SELECT * FROM main.pragma_user_version, main.pragma_application_id", &rows,
             error)) {
    return false;
  }
  return exec(db,
              "PRAGMA " + quoted(target) + ".user_version = " + rows[0][0] + "; PRAGMA " +
                  quoted(target) + ".application_id = " + rows[0][1],
              error);
}

void export_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // sqlite3_db_filename returns null only for an unknown database name; an attached in-memory
  // database yields an empty string and is accepted.
  if (name == nullptr || sqlite3_stricmp(name, "main") == 0 || sqlite3_stricmp(name, "temp") == 0 ||
      sqlite3_db_filename(db, name) == nullptr) {
    sqlite3_result_error(ctx, "sqlcipher_export: target must be an attached database", -1);
    return;
  }
  const std::string target = name;
  std::string error;
  if (!exec(db, "SAVEPOINT sqlcipher_export", &error)) {
    sqlite3_result_error(ctx, error.c_str(), -1);
    return;
  }
  if (copy_database(db, target, &error)) {
    // As the outermost savepoint this RELEASE is a commit and can fail; control then falls through
    // to the rollback.
    if (exec(db, "RELEASE sqlcipher_export", &error)) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  std::string ignored;
  // ROLLBACK TO leaves the savepoint on the stack, hence the RELEASE after it. Its own error goes
  // to a separate string so that the first cause is reported.
  exec(db, "ROLLBACK TO sqlcipher_export; RELEASE sqlcipher_export", &ignored);
  sqlite3_result_error(ctx, error.c_str(), -1);
}

}  // namespace

int register_export_function(sqlite3* db) {
  // SQLITE_DIRECTONLY keeps the function out of triggers, views and other schema expressions; the
  // fixed argument count of 1 guarantees argv[0].
  return sqlite3_create_function(db, "sqlcipher_export", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, export_function, nullptr, nullptr);
}

}  // namespace velk::dbcrypt
