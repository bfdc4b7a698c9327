// The durable cursor store of sync: every cursor lives in memory, and the
// cursors set since the last flush are written in one transaction to the
// table _ds_sync_progress of the encrypted sync_progress.db in the state
// directory. The table is read once per process, on first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/database_error.h"
#include "velk/document/db_key.h"
#include "velk/document/sqlite/connection.h"
#include "velk/sdk/executor.h"
#include "velk/base/guarded.h"
#include "velk/sdk/sync/progress_store.h"

namespace velk::app_base {

inline constexpr const char* kSyncProgressFileName = "sync_progress.db";
inline constexpr const char* kSyncProgressKeyLabel = "sync_progress";

// Shared by reference counting and called from several puller tasks at
// once. Two locks: the state lock (held only for in-memory work) and the
// connection's own lock (held for each statement). Only the one-time load
// takes both, state lock first. get, set and flush never fail towards the
// caller; they print "[sync_progress] ..." lines and absorb the failure.
class SyncProgress final : public sdk::sync::SyncProgressStore {
 public:
  using Row = std::pair<std::string, std::int64_t>;  // (key text, cursor)

  // Creates the table when missing (under the connection lock) and gives a
  // new, unloaded store over the connection. `runner` runs each flush's
  // write off the calling task (the runtime's blocking pool).
  static Result<std::shared_ptr<SyncProgress>, document::DatabaseError> create_table(
      document::sqlite::SharedConnection connection, document::sqlite::BlockingRunner runner);

  // "{uid hex}:{root hex}:{peer}".
  static std::string key(const sdk::sync::Bytes& uid, const document::Hash& root,
                         std::string_view peer);

  // Reads the whole table into the cursors once; later calls only test a
  // flag. A failed read leaves the store unloaded, to be read again.
  Result<void, document::DatabaseError> load();

  std::int64_t get(const sdk::sync::Bytes& uid, const document::Hash& root,
                   std::string_view peer) override;
  void set(const sdk::sync::Bytes& uid, const document::Hash& root, std::string_view peer,
           std::int64_t cursor) override;
  // Writes the cursors of the keys set since the last flush; on a failed
  // write the keys stay dirty and the next flush writes their newest values.
  // False then, and while the table could not be read.
  bool flush() override;
  // Every cursor of the peers named, loaded or set so far, to 0, each
  // written at the next flush.
  void start_over(const sdk::sync::PeerFilter& of_peer) override;

  // Blocking: writes the rows in one transaction (INSERT OR REPLACE), rolled
  // back on the first failure.
  static Result<void, document::DatabaseError> flush_rows(document::sqlite::Connection& connection,
                                                          const std::vector<Row>& rows);

  const document::sqlite::SharedConnection& connection() const { return connection_; }

  SyncProgress(document::sqlite::SharedConnection connection,
               document::sqlite::BlockingRunner runner);

 private:
  struct State {
    std::unordered_map<std::string, std::int64_t> cursors;
    std::unordered_set<std::string> dirty;  // set since a flush last took them
    bool loaded = false;                    // the table was read completely once
  };

  const document::sqlite::SharedConnection connection_;
  const document::sqlite::BlockingRunner runner_;
  Guarded<State> state_;
};

// Opens (creating) state_dir/sync_progress.db with the 32-byte key derived
// with "sync_progress", as a job of the runtime's blocking pool, and builds
// the store. Errors: "spawn_blocking: {}", "open sync_progress.db: {}" (a
// wrong key brings the key check's text), "init sync_progress: {}".
Result<std::shared_ptr<sdk::sync::SyncProgressStore>, std::string> open_sync_progress_db(
    const std::filesystem::path& state_dir, const document::DatabaseKey& key,
    sdk::Executor& runtime);

// The store sync starts with: the durable one, or, when it cannot be opened,
// in-memory cursors for the life of the process after printing "[sync] no
// persistent sync progress ({}); using in-memory cursors".
std::shared_ptr<sdk::sync::SyncProgressStore> open_sync_progress_or_memory(
    const std::filesystem::path& state_dir, const document::DatabaseKey& key,
    sdk::Executor& runtime);

}  // namespace velk::app_base
