#include "velk/sdk/sync_engine/sync_engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/sdk/sync_engine/puller.h"

namespace velk::sdk {

namespace {
constexpr const char* kSessionsPoisoned = "sync sessions poisoned";
}  // namespace

std::shared_ptr<SyncEngine> SyncEngine::create(std::shared_ptr<document::DocumentStore> store,
                                               SyncEngineOptions options) {
  return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(store), std::move(options)));
}

SyncEngine::SyncEngine(std::shared_ptr<document::DocumentStore> store, SyncEngineOptions options)
    : options_(std::move(options)),
      runtime_(options_.runtime != nullptr ? options_.runtime : &Executor::current()),
      store_(std::move(store)),
      progress_(options_.progress ? options_.progress
                                  : std::make_shared<sync::MemoryProgress>()) {}

Guarded<SyncEngine::Sessions>::Guard SyncEngine::lock_sessions() {
  return sessions_.lock_or_panic(kSessionsPoisoned);
}

void SyncEngine::open_session(Bytes uid, std::shared_ptr<PeerClient> client) {
  const std::string key = client->label();
  int64_t last_discover = 0;
  {
    auto sessions = lock_sessions();
    if (auto it = sessions->find(key); it != sessions->end()) last_discover = it->second.last_discover;
  }
  {
    auto sessions = lock_sessions();
    (*sessions)[key] = SyncSession{std::move(uid), std::move(client), last_discover, false, false};
  }
  spawn_pull(key);
}

void SyncEngine::close_session(const std::string& key) {
  std::optional<SyncSession> gone;  // released outside the lock
  auto sessions = lock_sessions();
  if (auto it = sessions->find(key); it != sessions->end()) {
    gone = std::move(it->second);
    sessions->erase(it);
  }
}

void SyncEngine::trigger_pull(const Bytes& uid) {
  std::vector<std::string> keys;
  {
    auto sessions = lock_sessions();
    for (const auto& [key, session] : *sessions) {
      if (session.uid == uid) keys.push_back(key);
    }
  }
  for (const auto& key : keys) spawn_pull(key);
}

void SyncEngine::spawn_pull(const std::string& key) {
  {
    auto sessions = lock_sessions();
    auto it = sessions->find(key);
    if (it == sessions->end()) return;
    if (it->second.running) {
      it->second.again = true;
      return;
    }
    it->second.running = true;
    it->second.again = false;
  }
  // A run blocks on peer requests for up to their deadline, so it takes a
  // blocking-pool thread rather than one of the few task threads.
  try {
    (void)runtime_->spawn_blocking(
        [engine = shared_from_this(), key] { pull_from_peer(engine, key); });
  } catch (const std::exception& e) {
    // No thread for it now: the next trigger tries again.
    std::fprintf(stderr, "[sync] pull from %s not started: %s\n",
                 sync::split_peer_key(key, options_.contact_name).c_str(), e.what());
    auto sessions = lock_sessions();
    if (auto it = sessions->find(key); it != sessions->end()) it->second.running = false;
  }
}

// What keeps a lifted entry from being lost to a crash is the order:
// 1. the lift deletes the refusal and records the entry, with the peers
//    whose copies waited, in ds.db in one commit
//    (PersistenceBackend::lift_refusals);
// 2. here the records are read; the peers of entries read that are still
//    not stored (and of every mark that there were more) have their cursors
//    started over (in memory); an entry of no peer starts every peer's;
// 3. the progress store writes the cursors started over;
// 4. only then are the records read in 2 forgotten; those made after the
//    read (an entry lifted again included) stay for the next call.
// A crash before 4 leaves the records, and the next start starts over once
// more: a second fetch of what may have come already costs only requests.
// A write that fails leaves them too; this process does not start over for
// them again (every run would ask for the next), but forgets them after the
// next write that succeeds: the cursors it writes were all moved since the
// start over.
// One call at a time, so that two runs ending together start over once.
void SyncEngine::start_over_if_refusals_lifted() {
  if (!store_) return;
  std::lock_guard one_at_a_time(refetch_mutex_);
  auto wanted = store_->persistence->refetch_wanted();
  if (!wanted) {
    std::fprintf(stderr, "[sync] refetch list not read: %s\n", wanted.error().display().c_str());
    return;
  }
  if (wanted->through == 0) return;  // nothing recorded
  // Those stored meanwhile (taken again within the same reply) need nothing.
  std::set<std::string> peers;  // in hex, as routes name them
  bool everyone = false;
  const auto want = [&](const Bytes& peer) {
    if (peer.empty()) {
      everyone = true;
    } else {
      peers.insert(hex_encode(peer));
    }
  };
  if (wanted->through > started_over_through_) {
    for (const auto& entry : wanted->entries) {
      auto known = store_->persistence->get_log_entry(entry.hash);
      if (!known || !known.value()) want(entry.peer);
    }
    for (const auto& peer : wanted->overflowed) want(peer);
  }
  std::vector<std::string> keys;
  if (everyone || !peers.empty()) {
    const sync::PeerFilter of_peer = everyone ? sync::PeerFilter{} : [peers](std::string_view route) {
      return peers.count(std::string(route_remote_uid(route))) > 0;
    };
    auto sessions = lock_sessions();
    if (everyone) {
      ++cursor_generation_;
    } else {
      for (const std::string& peer : peers) ++peer_generations_[peer];
    }
    progress_->start_over(of_peer);
    started_over_through_ = wanted->through;
    for (auto& [key, session] : *sessions) {
      if (of_peer && !of_peer(key)) continue;
      session.last_discover = 0;
      keys.push_back(key);
    }
  }
  const bool written = wanted->through > started_over_through_ || progress_->flush();
  if (written) {
    if (auto forgotten = store_->persistence->forget_refetch(wanted->through); !forgotten) {
      std::fprintf(stderr, "[sync] refetch list not cleared: %s\n", forgotten.error().display().c_str());
    }
  }
  for (const auto& key : keys) spawn_pull(key);
}

std::uint64_t SyncEngine::cursor_generation(const Bytes& peer) const {
  const auto it = peer_generations_.find(hex_encode(peer));
  return cursor_generation_ + (it == peer_generations_.end() ? 0 : it->second);
}

void SyncEngine::report_stopped(sync::SyncStopReport report) {
  sync::print_tree_stopped(report, options_.contact_name);
  if (options_.on_error) options_.on_error(std::move(report));
}

void SyncEngine::update_stopped(const Bytes& luid, const document::Hash& root,
                                const std::string& peer,
                                std::optional<sync::SyncStopReport> report) {
  (void)stopped_.update(luid, root, peer, std::move(report));
}

void SyncEngine::publish_stopped() {
  auto changed = stopped_.take_changed();
  if (changed && options_.on_stopped) options_.on_stopped(std::move(*changed));
}

}  // namespace velk::sdk
