// SyncRunner: document sync for one application. `start` builds the shared
// tables, registers the peer-facing sync operations on the server of the
// application's protocol and starts the event loop thread
// "{protocol}-sync-events", from then on the only reader of the app link's
// events. The handle is cheap to copy; copies share everything.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "velk/document/store.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/executor.h"
#include "velk/base/guarded.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/rpc_client.h"
#include "velk/sdk/rpc_server.h"
#include "velk/sdk/signing.h"
#include "velk/sdk/sync/log_labels.h"
#include "velk/sdk/sync/progress_store.h"
#include "velk/sdk/sync/tree_stops.h"
#include "velk/sdk/sync_engine/sync_engine.h"
#include "velk/sdk/sync_engine/sync_server.h"
#include "velk/sdk/sync_runner/sync_app_link.h"
#include "velk/sdk/sync_runner/sync_threads.h"

namespace velk::sdk {

struct SyncOptions {
  // Where pulls run; null: the runtime current when start is called.
  Executor* runtime = nullptr;
  std::vector<std::string> types;
  std::function<std::vector<document::Hash>(const Bytes& uid)> roots;
  std::shared_ptr<sync::SyncProgressStore> progress;
  std::function<void(bool changed)> on_pulled;
  std::function<void(sync::SyncStopReport)> on_error;
  std::function<void(std::vector<sync::SyncStopReport>)> on_stopped;
  // Called by the event loop when a linked peer comes online / goes offline.
  std::function<void(const PeerAddress&, const std::shared_ptr<RpcClient>&)> on_peer_online;
  std::function<void(const PeerAddress&)> on_peer_offline;
};

// Identity uid -> display name, as the core listed it at the last peer
// arrival; rewritten by the event loop, read by log lines.
using ContactNames = RwGuarded<std::map<Bytes, std::string>>;

// The lookup over `names`; nothing for unknown ids or a poisoned table.
sync::ContactName contact_name_lookup(std::shared_ptr<ContactNames> names);

// Every identity the core listed at the last peer arrival (this node's own
// and its contacts, named or not); rewritten with ContactNames.
using KnownIdentities = RwGuarded<std::set<Bytes>>;

// Whether `known` holds an identity; false for a poisoned table.
std::function<bool(const Bytes&)> known_identity_check(std::shared_ptr<KnownIdentities> known);

// What tests replace: the loop's clock (sleeps and outbox blocks) and the
// clock of the link clients' deadlines.
struct SyncRunnerSetup {
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<Clock> request_clock = system_clock();
};

struct SyncRunner {
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<RpcServer> server;
  std::shared_ptr<PeerSessions> peer_sessions;
  // The runner's threads; only tests stop them.
  std::shared_ptr<SyncThreads> threads;

  // Stops the process with "spawn sync event loop" when the thread cannot
  // be created.
  static SyncRunner start(std::shared_ptr<KernelLink> link, const std::string& protocol,
                          std::shared_ptr<document::DocumentStore> store, SyncOptions options);
  static SyncRunner start(std::shared_ptr<SyncAppLink> link, const std::string& protocol,
                          std::shared_ptr<document::DocumentStore> store, SyncOptions options,
                          SyncRunnerSetup setup);

  // A pull on every session of the local identity `uid`.
  void trigger_pull(const Bytes& uid) const { engine->trigger_pull(uid); }
};

}  // namespace velk::sdk
