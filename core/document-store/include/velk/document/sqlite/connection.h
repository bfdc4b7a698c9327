// The one connection to the document database and the lock around it, and
// the blocking jobs that open it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velk/base/result.h"
#include "velk/document/database_error.h"
#include "velk/document/db_key.h"
#include "velk/document/sqlite/statement_cache.h"

namespace velk::document::sqlite {

// An open connection in no-mutex mode: `mutex` is the only thing keeping two
// threads off it. Closed when the last shared handle goes away.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    statements_.clear();
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  std::mutex& mutex() { return mutex_; }
  // Use only while holding `mutex`.
  StatementCache& statements() { return statements_; }

  // A transaction of several statements holds `mutex` on the thread that
  // runs it for its whole length; the statements that thread hands to the
  // blocking runner meanwhile run under that hold instead of locking again.
  bool held_by_this_thread() const { return holder_.load() == std::this_thread::get_id(); }
  void set_holder(std::thread::id holder) { holder_.store(holder); }

 private:
  sqlite3* db_;
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  StatementCache statements_;
};

using SharedConnection = std::shared_ptr<Connection>;

// The tables and indexes of ds.db; every statement is IF NOT EXISTS, so the
// script runs on every open.
extern const char* const kDsSchema;

// Runs kDsSchema as one batch.
Result<void, DatabaseError> run_ds_schema(sqlite3* db);

// Blocking jobs: open (creating) the file read-write in no-mutex mode, key
// and check it (encrypted only), then run the schema. The connection is
// closed again on every failure. The encrypted form needs
// velk::keyslots::install_database_cipher() first.
Result<SharedConnection, DatabaseError> open_encrypted_ds(const std::filesystem::path& path,
                                                          const DatabaseKey& key);
Result<SharedConnection, DatabaseError> open_plain_ds(const std::filesystem::path& path);

// Runs a job on the runtime's blocking pool and waits for it. An error is the
// runtime's description of why the job did not complete (it threw, or was
// cancelled); the job's own outcome travels inside the job. Kept as a plain
// function so this library needs no runtime; the app base adapts
// Executor::spawn_blocking to it.
using BlockingRunner = std::function<Result<void, std::string>(std::function<void()> job)>;

// Runs the job on the calling thread; an exception becomes
// "task panicked: {what}".
Result<void, std::string> run_inline(std::function<void()> job);

}  // namespace velk::document::sqlite
