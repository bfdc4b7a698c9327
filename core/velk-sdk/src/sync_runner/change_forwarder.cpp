/*
 * Tells linked peers that documents changed, on a worker thread, so that notify does not wait for
 * the send. notify merges the roots into wanted_ and counts the request in asked_; run takes the
 * whole set, sends one signal for it and moves sent_ up to the count it took. With sent_ at 1,
 * three calls during a send raise asked_ to 4, and the next send covers all three. mutex_ guards
 * this state but is not held during a send.
 */
#include "velk/sdk/sync_runner/change_forwarder.h"

#include <pthread.h>

#include <exception>

#include "velk/sdk/sync_engine/change_audience.h"

namespace velk::sdk {

ChangeForwarder::ChangeForwarder(Peers peers) : peers_(std::move(peers)) {}

ChangeForwarder::~ChangeForwarder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChangeForwarder::attach(Peers peers) {
  std::lock_guard lock(mutex_);
  peers_ = std::move(peers);
}

void ChangeForwarder::send(const Peers& peers, const std::vector<document::Hash>& roots) const {
  try {
    peers.server->emit_to("signals", cbor::Value::array({cbor::Value::text("document.changed")}),
                          [&](uint64_t session) {
                            std::optional<PeerAddress> peer;
                            {
                              // The address is copied out so that the table lock is released
                              // before the store is consulted.
                              auto table = peers.sessions->lock_or_panic("peer sessions poisoned");
                              if (auto it = table->find(session); it != table->end()) peer = it->second;
                            }
                            // Not a linked peer's: nobody to judge for.
                            return peer && peer_sees_any(*peers.store, *peer, roots);
                          });
  } catch (const std::exception&) {
    // A poisoned table: no peer hears of this change.
  }
}

void ChangeForwarder::notify(std::vector<document::Hash> roots) {
  std::optional<Peers> peers;
  {
    std::lock_guard lock(mutex_);
    if (!peers_) return;
    wanted_.insert(roots.begin(), roots.end());
    ++asked_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
      }
    }
    if (thread_.joinable()) {
      cv_.notify_all();
      return;
    }
    // No thread could be started, so the caller sends its own roots.
    peers = peers_;
    wanted_.clear();
  }
  send(*peers, roots);
  std::lock_guard lock(mutex_);
  ++sent_;
  cv_.notify_all();
}

void ChangeForwarder::wait_sent() {
  std::unique_lock lock(mutex_);
  const std::uint64_t asked = asked_;
  cv_.wait(lock, [&] { return sent_ >= asked; });
}

void ChangeForwarder::run() {
  pthread_setname_np(pthread_self(), "sync-changed");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return sent_ < asked_ || stopping_; });
    // A stop with requests outstanding still sends them first.
    if (sent_ == asked_) return;
    const std::uint64_t taken = asked_;
    const std::vector<document::Hash> roots(wanted_.begin(), wanted_.end());
    wanted_.clear();
    const Peers peers = *peers_;
    lock.unlock();
    send(peers, roots);
    lock.lock();
    sent_ = taken;
    cv_.notify_all();
  }
}

}  // namespace velk::sdk
