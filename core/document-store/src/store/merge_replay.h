// Merging entries dated before a root's head into its history, for roots
// whose genesis's type has no log rule. The replay starts from the last
// state kept before the entries (KeptState, persistence.h) and reads only
// the log after it; the rendered history is taken back to the earliest time
// the entries change (RewindHistory, render.h) and rendered again from
// there. So a merge costs what lies after the entries, not the whole log.
//
// What it gives is what a replay from the genesis and a render in full
// give: a kept state is its log replayed (append_log drops those an entry
// makes stale), and a root's rendered rows of earlier times are those a
// render in full gives them (rendering follows commits). A root whose
// genesis is dated at or after that time, or one with an entry dated past
// 2^63 - 1 (which the rendered history cannot place), is replayed from its
// genesis and rendered in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/persistence.h"
#include "velk/document/render.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

// Where a merge starts replaying, and how much of the log lies after that.
struct MergePlan {
  Hash root;
  std::int64_t from = 0;  // the earliest time of the entries merged
  bool whole = false;     // replayed from the genesis and rendered in full
  LogEntry genesis;
  std::optional<KeptState> start;  // none: the genesis
  std::size_t entries = 0;         // after the start, counted up to the limit given and one more
};

// The plan to merge entries whose earliest time is `from` (`late`: one of
// them is dated past 2^63 - 1); with `limit`, the log after the start is
// counted up to `limit` + 1 entries.
Result<MergePlan, StoreError> plan_merge(const DocumentStore& store, const Hash& root, std::int64_t from, bool late,
                                         std::optional<std::size_t> limit);

// A root replayed by a plan: its state at the end of its log, the states to
// keep on the way, and the render operations of its history rendered again
// (RewindHistory operations, the latest time first and `from` last, each
// taking back about as many rows as `render_piece` operations render; or
// for a whole replay an EraseRendered and the genesis's; then each entry's
// from `from` on).
struct MergedHistory {
  ReplayedState replayed;
  bool ends_with_restore = false;
  bool whole = false;
  std::vector<KeptState> keep;
  std::vector<RenderOp> history;
};

// Replays `plan` with `added` merged in: entries of the root not in the log
// yet (the caller logs them before write_merge), in any order. `luid` is the
// local identity of the root's rows.
Result<MergedHistory, StoreError> replay_merge(const DocumentStore& store, const MergePlan& plan,
                                               std::vector<LogEntry> added, const Bytes& luid);

// Writes a merge over `before`, the root's row when its entries came: the
// kept states, and the state (a deletion cascades to the root's children
// as before) with `uid`, who wrote the last entry, as the acting identity.
// Appends to `renders` the cascade's operations for other roots, then what
// renders the root as a render in full would leave it.
Result<std::monostate, StoreError> write_merge(const DocumentStore& store, const Hash& root,
                                               const StoredDocument& before, const MergedHistory& merged,
                                               const Bytes& uid, std::vector<RenderOp>& renders);

}  // namespace velk::document::store_detail
