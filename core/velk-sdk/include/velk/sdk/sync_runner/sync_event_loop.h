// The body of the "{protocol}-sync-events" thread: takes one app event per
// iteration, turns peer arrivals into links, sync sessions and signal
// threads, peer departures into closed sessions, and flushes the outboxes
// under the app link's lock. Owned by its thread alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "velk/sdk/clock.h"
#include "velk/sdk/sync_runner/sync_runner.h"

namespace velk::sdk {

// How long the loop sleeps while data that the core refused waits in an
// outbox; an app event or a frame queued for a peer wakes it sooner. An idle
// loop has no timeout at all: it sleeps until one of those rings, so an idle
// program costs no CPU here.
inline constexpr std::chrono::milliseconds kSyncBlockedSleep{1};

class SyncEventLoop {
 public:
  struct Parts {
    std::unique_ptr<SyncLoopState> loop;
    std::shared_ptr<SyncAppLink> app;
    std::shared_ptr<SyncEngine> engine;
    std::shared_ptr<PeerSessions> peer_sessions;
    std::shared_ptr<ContactNames> contact_names;
    std::function<void(const PeerAddress&, const std::shared_ptr<RpcClient>&)> on_peer_online;
    std::function<void(const PeerAddress&)> on_peer_offline;
    std::shared_ptr<SyncThreads> threads;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<KnownIdentities> known_identities;
  };

  explicit SyncEventLoop(Parts parts) : p_(std::move(parts)) {}
  SyncEventLoop(const SyncEventLoop&) = delete;
  SyncEventLoop& operator=(const SyncEventLoop&) = delete;

  struct Pass {
    bool ended = false;               // the app link's lock was poisoned
    Clock::duration sleep{0};         // before the next iteration
    bool idle = false;                // wait for the doorbell alone
  };
  // One iteration without its sleep. Panics ("peer sessions poisoned") when
  // the peer session table is poisoned.
  Pass iterate();
  // Iterates and sleeps (until the pass's sleep has passed or the loop
  // state's doorbell rings; idle, until it rings) until the lock is found
  // poisoned, a panic, or a stop request (which wakes an idle loop only
  // together with a ring); then takes every peer link down so their signal
  // threads end.
  void run();

  SyncLoopState& state() { return *p_.loop; }

 private:
  void after_offline(const PeerAddress& peer);
  void after_online(const PeerAddress& peer);
  void refresh_contact_names();
  void close_links();

  Parts p_;
  std::map<std::string, PeerAddress> linked_;  // routes with a link, for close_links
};

// The runner and its event loop, built but not started: SyncRunner::start
// runs the loop on a thread of its own; tests drive it by hand.
struct AssembledRunner {
  SyncRunner runner;
  std::shared_ptr<SyncEventLoop> loop;
};
AssembledRunner assemble_sync_runner(std::shared_ptr<SyncAppLink> link, const std::string& protocol,
                                     std::shared_ptr<document::DocumentStore> store,
                                     SyncOptions options, SyncRunnerSetup setup);

}  // namespace velk::sdk
