// The one connection of rendered.db and the lock that every user of it
// takes: the renderer for each of its transactions, the application for
// each of its own queries. Opening applies the key and switches the file to
// WAL.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velk/base/result.h"
#include "velk/document/db_key.h"

namespace velk::document {

class SqliteRenderer;

// Owns an open connection opened without SQLite's own mutex: this lock is
// the only thing that keeps two threads off it. Shared by reference
// counting; the connection closes with the last reference.
class RenderedConnection {
 public:
  // The connection for as long as the guard lives.
  class Guard {
   public:
    sqlite3* db() const { return db_; }

   private:
    friend class RenderedConnection;
    Guard(std::unique_lock<std::timed_mutex> lock, sqlite3* db) : lock_(std::move(lock)), db_(db) {}
    std::unique_lock<std::timed_mutex> lock_;
    sqlite3* db_;
  };

  // Takes over `db` (not null).
  explicit RenderedConnection(sqlite3* db);
  ~RenderedConnection();
  RenderedConnection(const RenderedConnection&) = delete;
  RenderedConnection& operator=(const RenderedConnection&) = delete;

  // Blocks until no other holder uses the connection.
  Guard lock() { return Guard(std::unique_lock(mutex_), db_); }
  // Waits at most `limit` for the connection; nothing when it stayed busy.
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_, limit);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), db_);
  }

 private:
  std::timed_mutex mutex_;
  sqlite3* db_;
};

// Both references the application keeps after opening rendered.db.
struct RenderedDatabase {
  std::shared_ptr<RenderedConnection> connection;  // for the application's own queries
  std::shared_ptr<SqliteRenderer> renderer;        // the store's render handler
};

// Opens (creating when missing) the file at `path`, keys it with
// apply_cipher_key and sets "PRAGMA journal_mode = WAL; PRAGMA synchronous =
// NORMAL;". Installs the encryption engine first. Any failure closes the
// connection and gives "open rendered db: {}" with the database's text.
// Blocks; callers run it as a blocking job.
Result<RenderedDatabase, std::string> open_rendered_db(const std::filesystem::path& path,
                                                       const DatabaseKey& key);

}  // namespace velk::document
