// How much of a list answer goes into one reply. A reply travels to the peer
// as one "peer.send" payload, which the core-to-core link carries in one
// wrapped frame of at most 16,352 bytes; a longer reply cannot be sent at
// all, and the peer's request would only time out. The rest of the list comes
// with the puller's next request, from the cursor the reply leaves it at.
#pragma once

#include <cstddef>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/sdk/sync/sync_items.h"

namespace velk::sdk {

// Encoded entries per reply: the frame less the wrapping ("req"/"res",
// rsid, lsid, protocol, the payload's own header) and the reply's {ack, data}.
inline constexpr std::size_t kSyncReplyBudget = 15000;

// The bytes of one entry's wire form.
std::size_t encoded_entry_size(const sync::LogEntry& entry);

// The wire form of the longest prefix of `entries` (ascending received_at)
// that fits `budget` bytes and ends at a change of received_at: the puller's
// cursor moves past a whole group of entries that share a value, so a cut
// inside one would lose the rest of that group. The store gives every entry
// it takes a received_at of its own, so a group is one entry; a first group
// that alone is over the budget (one entry too big for a frame, or a group
// stored by an earlier build) is kept whole rather than lose its tail.
cbor::Value encode_fitting_items(const std::vector<sync::LogEntry>& entries,
                                 std::size_t budget = kSyncReplyBudget);

}  // namespace velk::sdk
