// Collecting what a peer may copy: the log of one visible tree (a root and
// everything below it) and the log of one document found by type and owner.
// A failing store read gives an error; the served operation answers it with
// an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/sync/sync_items.h"

namespace velk::sdk {

struct PullOptions {
  std::optional<uint64_t> limit;
  std::optional<std::string> type;
};

// Entries received after `since` of the visible tree of `root` stored under
// the route's luid, ascending received_at (stable), cut to the limit where
// received_at changes (a first group over the limit goes whole).
Result<std::vector<sync::LogEntry>, std::string> collect_tree(const document::DocumentStore& store,
                                                              const PeerAddress& peer,
                                                              const document::Hash& root,
                                                              int64_t since,
                                                              const PullOptions& options);

// The log after `since` of the first document of `type` owned by `uid` that
// is stored under the route's luid and visible to the peer.
Result<std::vector<sync::LogEntry>, std::string> collect_found(const document::DocumentStore& store,
                                                               const PeerAddress& peer,
                                                               const std::string& type,
                                                               const Bytes& uid, int64_t since);

}  // namespace velk::sdk
