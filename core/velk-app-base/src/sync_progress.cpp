/*
 * Keeps one sync cursor per uid, root and peer in memory, backed by an SQLite table. The first
 * get, set or start_over loads the whole table; after that, set and start_over change only the map
 * and mark keys as dirty, and flush writes the dirty rows in one transaction on the runner. The
 * table must exist before the first load, which create_table sees to. Where both locks are held,
 * the state lock is taken before the connection mutex; flush drops the state lock before its job
 * takes the mutex.
 */
#include "velk/app_base/sync_progress.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <optional>

namespace velk::app_base {
namespace {

using document::DatabaseError;
using document::last_database_error;
using document::sqlite::Connection;

constexpr const char* kStatePoisoned = "sync progress state poisoned";
constexpr const char* kSelectAll = "SELECT uid, root, peer, since FROM _ds_sync_progress";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since) VALUES (?, ?, ?, ?)";

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

// Finalizes on scope exit, so the early returns below need no cleanup. Finalizing null does
// nothing, which covers a failed prepare.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

DatabaseError column_type_error(sqlite3_stmt* stmt, int index) {
  // Indexed by SQLite's own type codes, which run from 1 to 5, so slot 0 is only a filler:
  // SQLITE_NULL is 5 and gives "Null".
  static constexpr const char* kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = sqlite3_column_type(stmt, index);
  return DatabaseError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                       fmt::format("Invalid column type {} at index: {}, name: {}",
                                   kTypeNames[type], index, sqlite3_column_name(stmt, index))};
}

Result<std::string, DatabaseError> text_column(sqlite3_stmt* stmt, int index) {
  // The type is checked before the text is read, because sqlite3_column_text would quietly convert
  // a number or blob to text and hide the mismatch.
  if (sqlite3_column_type(stmt, index) != SQLITE_TEXT) return err(column_type_error(stmt, index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// (uid, root, peer) of a key: split at its first two ':'; the peer keeps any
// further ':' and a missing part is empty.
struct KeyParts {
  std::string_view uid, root, peer;
};

// "a:b:c:d" gives uid "a", root "b" and peer "c:d". The parts are views into the key, so the key
// must outlive them.
KeyParts split_key(std::string_view key) {
  KeyParts parts;
  const std::size_t first = key.find(':');
  parts.uid = key.substr(0, first);
  if (first == std::string_view::npos) return parts;
  const std::string_view rest = key.substr(first + 1);
  const std::size_t second = rest.find(':');
  parts.root = rest.substr(0, second);
  if (second != std::string_view::npos) parts.peer = rest.substr(second + 1);
  return parts;
}

// Upserts the rows through one prepared statement and stops at the first error. It neither locks
// nor opens a transaction: flush_rows does both around it and undoes a partial write.
Result<void, DatabaseError> write_rows(sqlite3* db, const std::vector<SyncProgress::Row>& rows) {
  Statement insert;
  if (sqlite3_prepare_v2(db, kUpsert, -1, &insert.stmt, nullptr) != SQLITE_OK) {
    return err(last_database_error(db));
  }
  for (const auto& [key, cursor] : rows) {
    const KeyParts parts = split_key(key);
    // A stepped statement must be reset before it can be bound again. All four parameters are
    // bound anew on each pass, so no old value carries over.
    sqlite3_reset(insert.stmt);
    sqlite3_bind_text(insert.stmt, 1, parts.uid.data(), static_cast<int>(parts.uid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.stmt, 2, parts.root.data(), static_cast<int>(parts.root.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.stmt, 3, parts.peer.data(), static_cast<int>(parts.peer.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.stmt, 4, cursor);
    const int rc = sqlite3_step(insert.stmt);
    // This INSERT has no RETURNING clause, so a row here would mean the statement text was
    // changed.
    if (rc == SQLITE_ROW) {
      return err(DatabaseError{SQLITE_MISUSE, SQLITE_MISUSE, "Execute returned results"});
    }
    if (rc != SQLITE_DONE) return err(last_database_error(db));
  }
  return {};
}

}  // namespace

SyncProgress::SyncProgress(document::sqlite::SharedConnection connection,
                           document::sqlite::BlockingRunner runner)
    : connection_(std::move(connection)), runner_(std::move(runner)) {}

// Can run at each start: an existing table and its rows are left alone. The inner block ends the
// lock before the connection handle is moved away.
Result<std::shared_ptr<SyncProgress>, DatabaseError> SyncProgress::create_table(
    document::sqlite::SharedConnection connection, document::sqlite::BlockingRunner runner) {
  {
    std::lock_guard lock(connection->mutex());
    // The primary key over all three parts is what makes the upsert replace a row instead of
    // adding a second one.
    static constexpr const char* kCreate =
        "CREATE TABLE IF NOT EXISTS _ds_sync_progress (\n"
        "  uid TEXT NOT NULL,\n"
        "  root TEXT NOT NULL,\n"
        "  peer TEXT NOT NULL,\n"
        "  since INTEGER NOT NULL,\n"
        "  PRIMARY KEY (uid, root, peer)\n"
        ");";
    if (sqlite3_exec(connection->db(), kCreate, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return err(last_database_error(connection->db()));
    }
  }
  return std::make_shared<SyncProgress>(std::move(connection), std::move(runner));
}

// This must agree with the "uid:root:peer" form that load builds, or get would miss the cursors
// read from disk.
std::string SyncProgress::key(const sdk::sync::Bytes& uid, const document::Hash& root,
                              std::string_view peer) {
  return sdk::sync::progress_key(uid, root, peer);
}

// Reads the table once. The state lock is held throughout, so a second caller waits and then finds
// the work done. After an error the loaded flag stays false and the next call tries again,
// overwriting rows that were already taken in.
Result<void, DatabaseError> SyncProgress::load() {
  auto state = state_.lock_or_panic(kStatePoisoned);
  if (state->loaded) return {};
  std::lock_guard lock(connection_->mutex());
  sqlite3* db = connection_->db();
  Statement select;
  if (sqlite3_prepare_v2(db, kSelectAll, -1, &select.stmt, nullptr) != SQLITE_OK) {
    return err(last_database_error(db));
  }
  for (;;) {
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(last_database_error(db));
    auto uid = text_column(select.stmt, 0);
    if (!uid) return err(std::move(uid).error());
    auto root = text_column(select.stmt, 1);
    if (!root) return err(std::move(root).error());
    auto peer = text_column(select.stmt, 2);
    if (!peer) return err(std::move(peer).error());
    if (sqlite3_column_type(select.stmt, 3) != SQLITE_INTEGER) {
      return err(column_type_error(select.stmt, 3));
    }
    // The join is the inverse of split_key as long as uid and root hold no ':'; a peer may contain
    // some.
    state->cursors.insert_or_assign(fmt::format("{}:{}:{}", *uid, *root, *peer),
                                    sqlite3_column_int64(select.stmt, 3));
  }
  // Set only after the last row, so a table read halfway does not count as loaded.
  state->loaded = true;
  return {};
}

std::int64_t SyncProgress::get(const sdk::sync::Bytes& uid, const document::Hash& root,
                               std::string_view peer) {
  // load takes the state lock itself, so it has to finish before the lock is taken below. The gap
  // between them is harmless because loaded does not go back to false.
  if (auto loaded = load(); !loaded) {
    print_line(fmt::format("[sync_progress] load failed: {}", loaded.error().text()));
    return 0;
  }
  const std::string k = key(uid, root, peer);
  auto state = state_.lock_or_panic(kStatePoisoned);
  const auto it = state->cursors.find(k);
  // An unknown key reads as 0, the same value a failed load gives and start_over writes.
  return it == state->cursors.end() ? 0 : it->second;
}

void SyncProgress::set(const sdk::sync::Bytes& uid, const document::Hash& root,
                       std::string_view peer, std::int64_t cursor) {
  if (auto loaded = load(); !loaded) {
    print_line(fmt::format("[sync_progress] load failed: {}", loaded.error().text()));
    // Without a load the new cursor is dropped, not kept in memory for later.
    return;
  }
  std::string k = key(uid, root, peer);
  auto state = state_.lock_or_panic(kStatePoisoned);
  state->cursors.insert_or_assign(k, cursor);
  state->dirty.insert(std::move(k));
}

// Cursors are set to 0 and not erased, because flush only upserts: an erased key would leave its
// old row on disk, and the next start would load it again. An empty filter matches all peers.
void SyncProgress::start_over(const sdk::sync::PeerFilter& of_peer) {
  if (auto loaded = load(); !loaded) {
    print_line(fmt::format("[sync_progress] load failed: {}", loaded.error().text()));
    return;
  }
  auto state = state_.lock_or_panic(kStatePoisoned);
  for (auto& [k, cursor] : state->cursors) {
    // A cursor already at 0 is skipped, so it causes no needless write.
    if (cursor == 0 || (of_peer && !of_peer(sdk::sync::progress_key_peer(k)))) continue;
    cursor = 0;
    state->dirty.insert(k);
  }
}

// Returns true when the rows were committed or nothing was dirty. It waits for the runner, so the
// caller is blocked for the length of the write.
bool SyncProgress::flush() {
  std::vector<Row> rows;
  {
    auto state = state_.lock_or_panic(kStatePoisoned);
    // Unread, a start over could not reset the cursors on disk.
    if (!state->loaded) return false;
    if (state->dirty.empty()) return true;
    for (const auto& k : state->dirty) {
      if (const auto it = state->cursors.find(k); it != state->cursors.end()) {
        rows.emplace_back(k, it->second);
      }
    }
    // Cleared before the write, not after it: a set that arrives while the job runs marks its key
    // again, and the next flush picks it up.
    state->dirty.clear();
  }
  // The job owns its handle and its outcome slot, so it stays sound even if
  // a runner lets it outlive this wait. It gives the handle back before it
  // reports: a pool may destroy a finished job late, and the last handle of
  // the connection must not close the file behind its owner's back.
  auto outcome = std::make_shared<std::optional<Result<void, DatabaseError>>>();
  // The job gets its own copy of the rows, since this function still needs the keys if the write
  // fails.
  auto status = runner_([connection = connection_, rows, outcome]() mutable {
    outcome->emplace(flush_rows(*connection, rows));
    connection.reset();
  });
  if (!status) {
    print_line(fmt::format("[sync_progress] flush join failed: {}", status.error()));
    return false;
  }
  if (!outcome->has_value()) {
    print_line("[sync_progress] flush join failed: task did not complete");
    return false;
  }
  if (!**outcome) {
    print_line(fmt::format("[sync_progress] flush failed: {}", (*outcome)->error().text()));
    auto state = state_.lock_or_panic(kStatePoisoned);
    // Only the keys go back. The next flush reads the cursor from the map, so a newer value set in
    // the meantime is not overwritten by the one that failed.
    for (auto& row : rows) state->dirty.insert(std::move(row.first));
    return false;
  }
  return true;
}

// Writes all the rows or none. Takes only the connection mutex, never the state lock.
Result<void, DatabaseError> SyncProgress::flush_rows(Connection& connection,
                                                     const std::vector<Row>& rows) {
  std::lock_guard lock(connection.mutex());
  sqlite3* db = connection.db();
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(last_database_error(db));
  }
  auto written = write_rows(db, rows);
  // A COMMIT can fail, for example when the database is busy, and leave the transaction open. The
  // error is saved here, before the ROLLBACK below can replace the connection's last error.
  if (written && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    written = err(last_database_error(db));
  }
  // Some errors make SQLite roll back by itself. Autocommit is 0 only while a transaction is still
  // open, so ROLLBACK runs only when there is something to undo.
  if (!written && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // its own failure changes nothing
  }
  return written;
}

}  // namespace velk::app_base
