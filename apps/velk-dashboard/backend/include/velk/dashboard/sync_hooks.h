// The dashboard's hooks into the sync runner and the signal bus: peer
// events become "peer.online"/"peer.offline" signals, a pull that stored
// something starts a push, the roots hook names what to pull for an
// identity, and "document.changed" is republished to the app's peers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "velk/app_base/signal_bus.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/hash.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/rpc_server.h"
#include "velk/sdk/sync_runner/change_forwarder.h"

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

// Bus listener: "document.changed" goes to the peers' "signals" endpoint as
// ["document.changed"], without its arguments, through `peers`, so that the
// change's own thread does not wait for the peers' frames.
void forward_document_changed(sdk::ChangeForwarder& peers, std::string_view name,
                              std::span<const cbor::Value> args);

}  // namespace velk::dashboard
