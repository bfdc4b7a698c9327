#include "velk/sdk/sync_runner/sync_event_loop.h"

#include <algorithm>

#include "velk/sdk/app.h"
#include "velk/sdk/sync_engine/peer_client.h"

namespace velk::sdk {

SyncEventLoop::Pass SyncEventLoop::iterate() {
  auto taken = p_.app->take_event();
  if (!taken) return Pass{true, {}};
  const std::optional<AppEvent>& event = *taken;
  if (event) {
    p_.loop->handle_app_event(*event);
    if (event->kind == AppEvent::Kind::PeerOffline) after_offline(event->peer);
    if (event->kind == AppEvent::Kind::PeerOnline) after_online(event->peer);
  }
  const bool busy = p_.app->flush(*p_.loop).value_or(false);
  // A peer whose link was dropped for not reading starts afresh when it is
  // next online, not on an engine session whose requests can only fail.
  for (const auto& peer : p_.loop->take_dropped()) after_offline(peer);
  if (event || busy) return Pass{};
  // Outboxes left after a pass that was not cut short hold refused data.
  if (p_.loop->outbox_count() > 0) return Pass{false, kSyncBlockedSleep};
  return Pass{false, Clock::duration(0), true};
}

void SyncEventLoop::run() {
  Doorbell& bell = *p_.loop->doorbell();
  p_.app->ring_on_event(p_.loop->doorbell());
  p_.threads->set_stop_wake([bell = p_.loop->doorbell()] { bell->ring(); });
  try {
    while (!p_.threads->stop_requested()) {
      const Pass pass = iterate();
      if (pass.ended) break;
      // An app event or a queued frame ends the sleep at once: a request
      // and its reply each cross this loop twice, and a fixed sleep at every
      // crossing made each round trip wait for four of them.
      if (pass.idle) {
        bell.wait();
      } else if (pass.sleep.count() > 0) {
        bell.wait(*p_.clock, pass.sleep);
      }
    }
  } catch (...) {
    // A poisoned peer session table stops this thread, not the process.
  }
  close_links();
  p_.app->stop_taking();
}

void SyncEventLoop::after_offline(const PeerAddress& peer) {
  const auto key = peer_route_text(peer);
  linked_.erase(key);
  p_.engine->close_session(key);
  {
    auto table = p_.peer_sessions->lock_or_panic("peer sessions poisoned");
    std::erase_if(*table, [&](const auto& entry) { return peer_route_text(entry.second) == key; });
  }
  if (p_.on_peer_offline) p_.on_peer_offline(peer);
}

void SyncEventLoop::after_online(const PeerAddress& peer) {
  refresh_contact_names();
  const auto key = peer_route_text(peer);
  linked_.erase(key);
  auto client = p_.loop->link_client(peer);
  if (!client) return;
  linked_.emplace(key, peer);
  p_.engine->open_session(peer.luid, PeerClient::create(client, peer));
  if (auto session = p_.loop->link_session_id(peer)) {
    auto table = p_.peer_sessions->lock_or_panic("peer sessions poisoned");
    (*table)[*session] = peer;
  }
  p_.threads->spawn("sync-peer-signals", [engine = p_.engine, client, key] {
    watch_peer_signals(key, client, [&engine](const std::string& route) { engine->spawn_pull(route); });
  });
  if (p_.on_peer_online) p_.on_peer_online(peer, client);
}

void SyncEventLoop::refresh_contact_names() {
  auto& names = *p_.contact_names;
  auto* known = p_.known_identities.get();
  p_.app->with_identities([&names, known](const std::vector<IdentityInfo>& identities) {
    if (names.poisoned()) return;
    try {
      auto table = names.write_or_panic("contact names poisoned");
      table->clear();
      for (const auto& identity : identities) {
        if (identity.name) (*table)[identity.uid] = *identity.name;
      }
    } catch (const Panic&) {
      // The previous names stay.
    }
    if (known == nullptr || known->poisoned()) return;
    try {
      auto set = known->write_or_panic("known identities poisoned");
      set->clear();
      for (const auto& identity : identities) set->insert(identity.uid);
    } catch (const Panic&) {
      // The previous set stays.
    }
  });
}

void SyncEventLoop::close_links() {
  for (const auto& [key, peer] : linked_) {
    p_.loop->handle_app_event(AppEvent{AppEvent::Kind::PeerOffline, peer, {}});
  }
  linked_.clear();
}

}  // namespace velk::sdk
