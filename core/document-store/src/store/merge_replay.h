// Merging entries dated before a root's head into its history, for roots
// whose genesis's type has no log rule (a root with one is planned by
// ruled_merge.h and replayed here from its genesis). The replay starts from the last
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
//
// Memory: a replay holds its state, a page of the log, the states it keeps
// (thinned out past a few MiB) and the history it renders again only up to
// a bound (HistoryHold). A longer history is not held: once the merge has
// committed, it is made again from ds.db a piece at a time as the pieces go
// out (merge_pieces.h). So what one merge holds is bounded, whatever the
// span it renders again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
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
  // A root whose genesis's type has a log rule (ruled_merge.h): replayed
  // whole, without the entries the rule passes over, and keeping no states.
  bool ruled = false;
  std::set<Hash> passed_over;
  // Whether the entries merged change which entries count (as
  // roots_that_lift judges it), judged beside the turn.
  bool counted_changed = false;
};

// The plan to merge entries whose earliest time is `from` (`late`: one of
// them is dated past 2^63 - 1); with `limit`, the log after the start is
// counted up to `limit` + 1 entries.
Result<MergePlan, StoreError> plan_merge(const DocumentStore& store, const Hash& root, std::int64_t from, bool late,
                                         std::optional<std::size_t> limit);

// How much of the history it renders again a merge's replay may hold: its
// operations and the bytes of the rows they carry (weight_of). With
// `weigh_rows`, the replay weighs the rows it inserts as the renderer
// writes them (MergedHistory::inserted).
struct HistoryHold {
  std::size_t operations = std::numeric_limits<std::size_t>::max();
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  bool weigh_rows = false;
};
// A slice renders its merges with its batch: up to a piece's bytes.
HistoryHold hold_in_slice(const DocumentStore& store);
// A run renders its merge with its commit when it fits one piece.
HistoryHold hold_in_run(const DocumentStore& store);

// What a render operation weighs in a piece: about the bytes of its row.
std::size_t weight_of(const RenderOp& op);

// A root replayed by a plan: its state at the end of its log, the states to
// keep on the way, and how its history renders again: the times to take it
// back to (the latest first and `from` last, each taking back about as many
// rows as `render_piece` operations render), or for a whole replay an
// EraseRendered; then the operations of the genesis (whole) and of each
// entry from `from` on, held when they fit the hold given.
struct MergedHistory {
  MergePlan plan;
  ReplayedState replayed;
  bool ends_with_restore = false;
  std::vector<KeptState> keep;
  std::vector<std::int64_t> rewinds;  // none for a whole replay
  bool held = true;                   // false: `history` left out, to be made again (merge_pieces.h)
  std::vector<RenderOp> history;      // after the rewinds, or after the EraseRendered
  // With HistoryHold::weigh_rows: at most the bytes rendered.db takes for
  // the rows the history inserts (stored_bytes_at_most), and at least (their
  // JSON text). The history taken back frees at least the latter of what
  // the same span inserted before, so rendering the merge grows rendered.db
  // by at most `inserted` less the span's `inserted_at_least` before.
  std::uint64_t inserted = 0;
  std::uint64_t inserted_at_least = 0;
};

// With HistoryHold::weigh_rows: at most what the merge's rendered rows and
// the states it keeps take on disk, before what it frees.
std::uint64_t grows_at_most(const MergedHistory& merged);

// Replays `plan` with `added` merged in: entries of the root not in the log
// yet (the caller logs them before write_merge), in any order. `luid` is the
// local identity of the root's rows.
Result<MergedHistory, StoreError> replay_merge(const DocumentStore& store, MergePlan plan, std::vector<LogEntry> added,
                                               const Bytes& luid, HistoryHold hold = {});

// Writes a merge over `before`, the root's row when its entries came: the
// kept states, and the state (a deletion cascades to the root's children
// as before) with `uid`, who wrote the last entry, as the acting identity.
// Appends to `renders` the cascade's operations for other roots, then the
// root's: its history's first operation (its latest rewind, or
// EraseRendered), the row, and when the history is held the rest of it, so
// that they render the root as a render in full would leave it. A history
// not held goes on in pieces (MergePieces), after these.
Result<std::monostate, StoreError> write_merge(const DocumentStore& store, const Hash& root,
                                               const StoredDocument& before, const MergedHistory& merged,
                                               const Bytes& uid, std::vector<RenderOp>& renders);

// A plan's entries in merge order, one at a time: the log's after its
// start with `added` merged in, replayed from its start state. Holds a page
// of the log.
class HistoryWalk {
 public:
  static Result<HistoryWalk, StoreError> start(const DocumentStore& store, const MergePlan& plan,
                                               std::vector<LogEntry> added, Bytes luid);

  // The operations a whole replay's genesis renders.
  Result<std::monostate, StoreError> genesis_history(std::vector<RenderOp>& ops) const;
  // The next entry, valid until take(); none at the end.
  Result<const LogEntry*, StoreError> peek();
  // Whether an entry renders again: from `from` on, or in a whole replay.
  bool renders(const LogEntry& entry) const;
  // Replays the entry peek() gave, appending what it renders to `ops` when
  // it renders again. Gives whether it restores the document.
  Result<bool, StoreError> take(std::vector<RenderOp>& ops);
  const ReplayedState& at() const { return at_; }

 private:
  HistoryWalk(const DocumentStore& store, const MergePlan& plan, std::vector<LogEntry> added, Bytes luid,
              ReplayedState at);

  const DocumentStore* store_;
  Hash root_;
  std::int64_t from_;
  bool whole_;
  Bytes luid_;
  std::int64_t genesis_time_;
  std::set<Hash> passed_over_;
  ReplayedState at_;
  std::optional<LogPlace> place_;  // the last entry of the log read
  std::vector<LogEntry> page_;
  std::size_t page_entries_;  // to read in the next page
  std::size_t next_ = 0;
  bool more_ = true;
  std::vector<LogEntry> added_;  // merge order
  std::size_t next_added_ = 0;
  const LogEntry* peeked_ = nullptr;
};

}  // namespace velk::document::store_detail
