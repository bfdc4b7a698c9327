// The operations a linked peer calls on this node over its link: "signals"
// (change notices), "document.discover" (log entries of what it may see),
// "document.pull" (the log of one visible tree) and "document.find" (the log
// of one document picked by type and owner). Requests from a session that is
// not a linked peer's are refused with 403 "unknown session"; store failures
// answer an empty list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "velk/document/store.h"
#include "velk/base/guarded.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/sync_engine/peer_transport.h"
#include "velk/sdk/sync_engine/sync_engine.h"

namespace velk::sdk {

// "signals" subscriptions a peer may hold open on one link; one more is
// refused with 429 "too many subscriptions".
inline constexpr std::size_t kMaxSignalsPerPeer = 4;

// Server session id -> the peer behind it; the event loop fills it, the
// operations only read it.
using PeerSessions = Guarded<std::unordered_map<uint64_t, PeerAddress>>;

struct SyncServer {
  // Builds the engine and registers the four operations on the protocol's
  // server of `loop`, replacing earlier handlers of those names.
  static std::shared_ptr<SyncEngine> register_methods(SyncLoopState& loop,
                                                      const std::string& protocol,
                                                      std::shared_ptr<document::DocumentStore> store,
                                                      SyncEngineOptions options,
                                                      std::shared_ptr<PeerSessions> peer_sessions);
};

}  // namespace velk::sdk
