// One entry of a root's history, as both a replay of its log and a render in
// full of its rows step through it: what the entry does to the state, and
// the temporal operations it renders.
#pragma once

#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/persistence.h"
#include "velk/document/render.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

// Appends the temporal operations a genesis renders: its document made,
// items and all, at its time.
Result<std::monostate, StoreError> genesis_history(const DocumentStore& store, const Hash& root, const Document& genesis,
                                                   std::int64_t time, std::vector<RenderOp>& ops);

// Moves `at` past `entry`: a tombstone leaves the state and marks it
// deleted, a restore's new state brings it back, any other new state
// replaces the state and leaves the deletion as it was. With `ops`, the
// temporal operations a live document renders for the entry are appended
// (a tombstone archives its items in the name of `luid`, the local identity
// of the document's rows). Gives whether the entry restores the document.
Result<bool, StoreError> step_history(const DocumentStore& store, const Hash& root, const Bytes& luid,
                                      const LogEntry& entry, ReplayedState& at, std::vector<RenderOp>* ops);

}  // namespace velk::document::store_detail
