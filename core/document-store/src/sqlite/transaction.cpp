// One transaction around a store operation's statements: its log entries,
// rows, trash groups and bans land together or not at all.
#include <exception>
#include <mutex>
#include <thread>

#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

PersistenceResult<std::monostate> run_plain(const SharedConnection& connection,
                                            const BlockingRunner& runner, const char* sql) {
  return run_job<std::monostate>(connection, runner,
                                 [sql](sqlite3* db) { return execute(db, sql, {}); });
}

// A ROLLBACK that fails finds no transaction left to undo: SQLite already
// rolled it back itself after the error that ended it.
void roll_back(const SharedConnection& connection, const BlockingRunner& runner) {
  (void)run_plain(connection, runner, "ROLLBACK");
}

// Clears the holder on every way out, before the lock is released.
class Hold {
 public:
  explicit Hold(Connection& connection) : connection_(connection), lock_(connection.mutex()) {
    connection_.set_holder(std::this_thread::get_id());
  }
  ~Hold() { connection_.set_holder(std::thread::id{}); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Connection& connection_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace

Result<std::monostate, StoreError> SqlitePersistence::atomically(const AtomicBody& body) {
  if (connection_->held_by_this_thread()) return body();
  Hold hold(*connection_);
  // IMMEDIATE: the write lock is taken now, so the commit cannot fail on a
  // reader that upgraded first.
  if (auto begun = run_plain(connection_, runner_, "BEGIN IMMEDIATE"); !begun) {
    return err(StoreError(std::move(begun).error()));
  }
  Result<std::monostate, StoreError> outcome = std::monostate{};
  try {
    outcome = body();
  } catch (...) {
    roll_back(connection_, runner_);
    throw;
  }
  if (!outcome) {
    roll_back(connection_, runner_);
    return outcome;
  }
  if (auto committed = run_plain(connection_, runner_, "COMMIT"); !committed) {
    roll_back(connection_, runner_);
    return err(StoreError(std::move(committed).error()));
  }
  return outcome;
}

}  // namespace velk::document::sqlite
