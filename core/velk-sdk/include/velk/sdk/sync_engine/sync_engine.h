// SyncEngine: the state that the sync runner, the operations served to peers
// and the pullers share. It keeps one session per peer route that is online
// and speaks the application's protocol, and schedules pulls on them: a new
// session pulls at once, a trigger for a local identity pulls on every
// session of that identity, and a pull asked for while one runs becomes
// exactly one more run. Created once, shared by reference, never torn down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velk/document/hash.h"
#include "velk/document/store.h"
#include "velk/sdk/executor.h"
#include "velk/base/guarded.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/sync/log_labels.h"
#include "velk/sdk/sync/progress_store.h"
#include "velk/sdk/sync/tree_stops.h"
#include "velk/sdk/sync_engine/peer_client.h"

namespace velk::sdk {

struct SyncEngineOptions {
  // Where pullers and served operations run; null: Executor::current().
  Executor* runtime = nullptr;
  // Sent with every discover when not empty.
  std::vector<std::string> types;
  // The roots to pull for a local identity. Required.
  std::function<std::vector<document::Hash>(const Bytes& uid)> roots;
  // Null: cursors kept in memory for the life of the process.
  std::shared_ptr<sync::SyncProgressStore> progress;
  // After every pull run: whether any entry was applied.
  std::function<void(bool changed)> on_pulled;
  // Once per pull run and kind of stop that the run met: the first stop,
  // with the run's count of them.
  std::function<void(sync::SyncStopReport)> on_error;
  // The whole list of stopped trees, once at the end of every pull run that
  // changed it.
  std::function<void(std::vector<sync::SyncStopReport>)> on_stopped;
  // Names for log lines only.
  sync::ContactName contact_name;
  // Whether an identity is this node's own or a contact. Pulls made to learn
  // the signers of any other identity have a small budget per run. Unset:
  // every identity but the session's own counts as other.
  std::function<bool(const Bytes& uid)> is_contact;
};

struct SyncSession {
  Bytes uid;  // the route's local identity
  std::shared_ptr<PeerClient> client;
  int64_t last_discover = 0;  // memory only; kept when the key is opened again
  bool running = false;       // a puller task exists
  bool again = false;         // one more run wanted after the current one
};

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  using Sessions = std::unordered_map<std::string, SyncSession>;

  static std::shared_ptr<SyncEngine> create(std::shared_ptr<document::DocumentStore> store,
                                            SyncEngineOptions options);

  Executor& runtime() const { return *runtime_; }
  const std::vector<std::string>& types() const { return options_.types; }
  const std::shared_ptr<document::DocumentStore>& store() const { return store_; }
  sync::SyncProgressStore& progress() const { return *progress_; }
  const SyncEngineOptions& options() const { return options_; }

  // Keyed by the client's label; keeps the key's discover cursor; pulls.
  void open_session(Bytes uid, std::shared_ptr<PeerClient> client);
  void close_session(const std::string& key);
  // Pulls on every session of the local identity `uid`.
  void trigger_pull(const Bytes& uid);
  // Starts the key's puller, or asks the running one for one more run.
  void spawn_pull(const std::string& key);

  // When the store recorded lifted refusals (Refusal, PersistenceBackend::
  // refetch_wanted) and an entry lifted is still not stored: the cursors of
  // the peers whose copies of it waited start over, the discover cursors of
  // their sessions too, and those sessions pull again, so that the peers
  // offer the lifted entries again. Other peers' cursors stay. The records
  // are forgotten once the progress store has written the cursors started
  // over, so a restart in between starts over again.
  void start_over_if_refusals_lifted();
  // Changes at every start over of `peer`'s cursors: a run that began
  // before one must not move a cursor past what the start over asks for
  // again. Read under the session lock.
  std::uint64_t cursor_generation(const Bytes& peer) const;

  // Prints the stop line and hands the report to on_error.
  void report_stopped(sync::SyncStopReport report);
  // Records the outcome of one root's pull.
  void update_stopped(const Bytes& luid, const document::Hash& root, const std::string& peer,
                      std::optional<sync::SyncStopReport> report);
  // Hands the list to on_stopped when it changed since the last time: once
  // at the end of every pull run that changed it.
  void publish_stopped();
  std::vector<sync::SyncStopReport> stopped() { return stopped_.list(); }

  // The session table, locked; stops the caller when a holder failed.
  Guarded<Sessions>::Guard lock_sessions();

 private:
  SyncEngine(std::shared_ptr<document::DocumentStore> store, SyncEngineOptions options);

  SyncEngineOptions options_;
  Executor* runtime_;
  std::shared_ptr<document::DocumentStore> store_;
  std::shared_ptr<sync::SyncProgressStore> progress_;
  Guarded<Sessions> sessions_;
  sync::StoppedTrees stopped_;
  // Under the session lock: start overs of every peer, and of each peer.
  std::uint64_t cursor_generation_ = 0;
  std::map<std::string, std::uint64_t> peer_generations_;  // by the peer's uid in hex
  std::mutex refetch_mutex_;  // start_over_if_refusals_lifted, one at a time
  // Under refetch_mutex_: the last refetch record this process started over
  // for (PersistenceBackend::RefetchWanted::through).
  std::int64_t started_over_through_ = 0;
};

}  // namespace velk::sdk
