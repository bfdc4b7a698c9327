// Two in-process nodes whose sync transports are joined by an in-memory
// carrier standing in for the core: what one node hands to "peer.send"
// arrives at the other as a "frame" push. One pump thread plays both event
// loops and does the runner's part for links that come up or go down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fake_carrier.h"
#include "velk/document/sqlite/connection.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store.h"
#include "velk/sdk/sync/progress_store.h"
#include "velk/sdk/sync_engine/sync_engine.h"
#include "velk/sdk/sync_engine/sync_server.h"

namespace velk::sdk::testing {

inline std::filesystem::path temp_db_path(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("velk-sync-" + std::to_string(::getpid()) + "-" + name) /
         "ds.db";
}

// A fresh ds.db path: what an earlier node of the name left is gone.
inline std::filesystem::path temp_db(const std::string& name) {
  const auto path = temp_db_path(name);
  std::filesystem::remove_all(path.parent_path());
  std::filesystem::create_directories(path.parent_path());
  return path;
}

// How a node starts: over a fresh ds.db, or over the one an earlier node of
// the same name left (a restart); with in-memory cursors unless given.
struct NodeStart {
  bool keep_db = false;
  std::shared_ptr<sync::SyncProgressStore> progress;
};

struct SyncNode {
  Bytes uid;
  std::shared_ptr<document::DocumentStore> store;
  // The engine's jobs read the members below: ~SyncNode ends them first.
  std::unique_ptr<Executor> runtime = std::make_unique<Executor>(2, std::chrono::milliseconds(200));
  SyncLoopState loop;
  std::shared_ptr<PeerSessions> peer_sessions = std::make_shared<PeerSessions>();
  std::shared_ptr<SyncEngine> engine;
  std::vector<document::Hash> roots;
  std::set<Bytes> contacts;  // is_contact
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> runs;  // on_pulled arguments
  std::vector<sync::SyncStopReport> errors;               // on_error
  std::vector<std::vector<sync::SyncStopReport>> stops;   // on_stopped
  std::deque<AppEvent> inbox;
  bool pulls = true;       // opens a sync session when a link comes up

  SyncNode(uint8_t fill, const std::string& name, NodeStart start = {}) : uid(32, fill) {
    const auto path = start.keep_db ? temp_db_path(name) : temp_db(name);
    auto conn = document::sqlite::open_plain_ds(path).value();
    store = std::make_shared<document::DocumentStore>(
        std::make_shared<document::sqlite::SqlitePersistence>(conn));
    SyncEngineOptions options;
    options.runtime = runtime.get();
    options.progress = std::move(start.progress);
    options.roots = [this](const Bytes&) {
      std::lock_guard lock(mutex);
      return roots;
    };
    options.is_contact = [this](const Bytes& uid) {
      std::lock_guard lock(mutex);
      return contacts.count(uid) > 0;
    };
    options.on_pulled = [this](bool changed) {
      std::lock_guard lock(mutex);
      runs.push_back(changed);
      cv.notify_all();
    };
    options.on_error = [this](sync::SyncStopReport report) {
      std::lock_guard lock(mutex);
      errors.push_back(std::move(report));
    };
    options.on_stopped = [this](std::vector<sync::SyncStopReport> list) {
      std::lock_guard lock(mutex);
      stops.push_back(std::move(list));
    };
    engine = SyncServer::register_methods(loop, "notes", store, options, peer_sessions);
  }

  ~SyncNode() { runtime.reset(); }
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  // Waits until `n` pull runs have ended, at most `limit`: a safety net, as
  // a run that takes a second on a quiet machine may take a minute under the
  // sanitizers on one whose every core is busy.
  bool wait_runs(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return runs.size() >= n; });
  }
  void post(AppEvent event) {
    std::lock_guard lock(mutex);
    inbox.push_back(std::move(event));
  }
};

// This node's view of the route to `other`.
inline PeerAddress route(const SyncNode& self, const SyncNode& other) {
  return PeerAddress{self.uid, other.uid, Bytes(32, other.uid[0] + 1), Bytes(32, 0x5e), "notes", true};
}

class NodeCarrier final : public PeerCarrier {
 public:
  NodeCarrier(SyncNode& self, SyncNode& other) : self_(self), other_(other) {}
  std::atomic<bool> connected{true};
  std::atomic<int> attempts{0};
  Result<PeerSendOutcome, SdkError> send_to_peer(const PeerAddress&, const Bytes& bytes) override {
    ++attempts;
    if (!connected) return err(SdkError::disconnected());
    other_.post({AppEvent::Kind::PeerFrame, route(other_, self_), bytes});
    return PeerSendOutcome::Sent;
  }
  std::string peer_pair_key(const PeerAddress& peer) override { return hex_encode(peer.ruid).substr(0, 8); }

 private:
  SyncNode& self_;
  SyncNode& other_;
};

class SyncPair {
 public:
  SyncNode alice{0xa1, "alice"};
  SyncNode bob{0xb0, "bob"};
  NodeCarrier to_bob{alice, bob};
  NodeCarrier to_alice{bob, alice};

  SyncPair() : pump_([this] { run(); }) {}
  ~SyncPair() {
    stop_ = true;
    pump_.join();
  }

  void link_up() {
    alice.post(online(route(alice, bob)));
    bob.post(online(route(bob, alice)));
  }
  void link_down() {
    alice.post(offline(route(alice, bob)));
    bob.post(offline(route(bob, alice)));
  }

 private:
  // The runner's part around the transport's own handling of an event.
  static void handle(SyncNode& node, const AppEvent& event) {
    const auto key = peer_route_text(event.peer);
    if (event.kind == AppEvent::Kind::PeerOffline || event.kind == AppEvent::Kind::PeerOnline) {
      node.engine->close_session(key);
      auto table = node.peer_sessions->lock_or_panic("peer sessions poisoned");
      std::erase_if(*table, [&](const auto& entry) { return peer_route_text(entry.second) == key; });
    }
    node.loop.handle_app_event(event);
    if (event.kind != AppEvent::Kind::PeerOnline) return;
    const auto session = node.loop.link_session_id(event.peer);
    if (!session) return;
    (*node.peer_sessions->lock_or_panic("peer sessions poisoned"))[*session] = event.peer;
    if (node.pulls) {
      node.engine->open_session(event.peer.luid,
                                PeerClient::create(node.loop.link_client(event.peer), event.peer));
    }
  }
  void pump(SyncNode& node, NodeCarrier& carrier) {
    std::deque<AppEvent> events;
    {
      std::lock_guard lock(node.mutex);
      events.swap(node.inbox);
    }
    for (const auto& event : events) handle(node, event);
    node.loop.flush(carrier);
  }
  void run() {
    while (!stop_) {
      pump(alice, to_bob);
      pump(bob, to_alice);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace velk::sdk::testing
