// The dashboard's hooks into the sync runner and the signal bus: peer
// events become "peer.online"/"peer.offline" signals, a pull that stored
// something starts a push, and the roots hook names what to pull for an
// identity. (The peers hear of changes through sdk::ChangeForwarder, fed by
// the render notifier: only of those they may see.)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "velk/app_base/signal_bus.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/hash.h"
#include "velk/sdk/peer_address.h"

namespace velk::dashboard {

// How long the roots hook waits for the rendered database before it gives
// up on this pull; the puller asks again at its next pull.
inline constexpr std::chrono::milliseconds kRootsLockLimit{2000};

// {luid, ruid, rhid, rsid, protocol, online}.
cbor::Value peer_signal_data(const sdk::PeerAddress& peer, bool online);
void on_peer_online(const app_base::SignalBus& bus, const sdk::PeerAddress& peer);
void on_peer_offline(const app_base::SignalBus& bus, const sdk::PeerAddress& peer);

// Calls `push` when the pull stored at least one entry.
void after_pull(const std::function<void()>& push, bool stored);

// The 32-byte roots to pull for `uid`: every identity, contact and request
// hash, then the roots of the identity's pullRoots documents; duplicates
// kept. Waits at most `limit` for the database; empty when it stays busy.
std::vector<document::Hash> roots_for(const RenderedDb& rendered, const Bytes& uid,
                                      std::chrono::milliseconds limit = kRootsLockLimit);

}  // namespace velk::dashboard
