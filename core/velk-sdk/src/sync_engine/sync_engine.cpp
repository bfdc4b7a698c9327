#include "velk/sdk/sync_engine/sync_engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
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
// 1. the lift deletes the refusal and records the entry in ds.db in one
//    commit (PersistenceBackend::lift_refusals);
// 2. here the records are read; when any entry read is still not stored,
//    every cursor starts over (in memory);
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
  const auto& entries = wanted->entries;
  const bool missing = wanted->through > started_over_through_ &&
                       (!wanted->overflowed.empty() || std::any_of(entries.begin(), entries.end(), [this](const auto& e) {
                          auto known = store_->persistence->get_log_entry(e.hash);
                          return !known || !known.value();
                        }));
  std::vector<std::string> keys;
  if (missing) {
    auto sessions = lock_sessions();
    ++cursor_generation_;
    progress_->start_over();
    started_over_through_ = wanted->through;
    for (auto& [key, session] : *sessions) {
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
