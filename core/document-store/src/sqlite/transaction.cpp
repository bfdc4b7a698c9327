// One transaction around a store operation's statements: its log entries,
// rows, trash groups and bans land together or not at all.
#include <exception>
#include <mutex>
#include <thread>

#include "held_signatures.h"
#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

PersistenceResult<std::monostate> run_plain(const SharedConnection& connection,
                                            const BlockingRunner& runner, const char* sql) {
  return run_job<std::monostate>(connection, runner,
                                 [sql](Connection& db) { return execute(db, sql, {}); });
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

// A body run inside another's transaction gets a savepoint of its own: when
// it fails, what it wrote is undone while the outer transaction goes on (a
// batch of pulled entries keeps the ones that were taken).
Result<std::monostate, StoreError> nested(const SharedConnection& connection,
                                          const BlockingRunner& runner,
                                          const PersistenceBackend::AtomicBody& body) {
  if (auto begun = run_plain(connection, runner, "SAVEPOINT velk_nested"); !begun) {
    return err(StoreError(std::move(begun).error()));
  }
  const auto undo = [&] {
    (void)run_plain(connection, runner, "ROLLBACK TO velk_nested");
    (void)run_plain(connection, runner, "RELEASE velk_nested");
  };
  Result<std::monostate, StoreError> outcome = std::monostate{};
  try {
    outcome = body();
  } catch (...) {
    undo();
    throw;
  }
  if (!outcome) {
    undo();
    return outcome;
  }
  if (auto released = run_plain(connection, runner, "RELEASE velk_nested"); !released) {
    undo();
    return err(StoreError(std::move(released).error()));
  }
  return outcome;
}

}  // namespace

// The log's changes wait in held_ for the end of their transaction: those
// of a body undone go with it, those of a commit are held then, under the
// connection's hold still.
Result<std::monostate, StoreError> SqlitePersistence::atomically(const AtomicBody& body) {
  if (connection_->held_by_this_thread()) {
    const std::size_t mark = held_->pending();
    Result<std::monostate, StoreError> outcome = std::monostate{};
    try {
      outcome = nested(connection_, runner_, body);
    } catch (...) {
      held_->drop_pending(mark);
      throw;
    }
    if (!outcome) held_->drop_pending(mark);
    return outcome;
  }
  Hold hold(*connection_);
  struct Ends {
    HeldSignatures& held;
    bool committed = false;
    ~Ends() {
      if (committed) {
        held.commit_pending();
      } else {
        held.drop_pending(0);
      }
    }
  } ends{*held_};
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
  ends.committed = true;
  return outcome;
}

}  // namespace velk::document::sqlite
