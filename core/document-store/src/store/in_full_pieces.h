// A root's render in full made a piece at a time as the pieces go out
// (render_in_full_in_pieces, and a ruled root's run that writes the root as
// its whole log gives it, merge_run.h): what it holds is the replay's
// state, a page of the log and one piece, whatever the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "merge_replay.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document::store_detail {

class InFullPieces final : public RenderPieces {
 public:
  // The render in full of `root` as ds.db holds it when the first piece is
  // made, a log rule's verdict on its log being `passed_over` (judged
  // already; empty for a root without a rule), its genesis `genesis`. The
  // pieces: the history taken back (RewindHistory) a piece's worth of rows
  // at a time, the latest first, each a piece; then EraseRendered, the row
  // when it is live, and the history entry by entry in merge order, in
  // pieces of DocumentStore::merges.render_piece operations and piece_bytes
  // at most (an entry's operations together); the archives of a deletion
  // with an ancestor (its trash row) end the last.
  InFullPieces(const DocumentStore& store, LogEntry genesis, std::set<Hash> passed_over);

  // Beside the turn, before the commit that logs `added` (entries not
  // logged yet) and writes the root with its rows' local identity `luid`:
  // reads what the first piece needs of the log, `added` merged in, so
  // that the turn that makes it reads no more than the root's row. The
  // caller commits only over the log read here (its version unchanged);
  // rows of another local identity have the pieces made again from ds.db.
  Result<std::monostate, StoreError> prepare(std::vector<LogEntry> added, Bytes luid);

  Result<std::optional<std::vector<RenderOp>>, StoreError> next() override;
  // Whether every piece has been made.
  bool exhausted() const { return done_; }

 private:
  Result<std::monostate, StoreError> begin();
  // Takes entries of the walk into `piece` (weighing `bytes`) until it is
  // full; gives whether entries are left.
  Result<bool, StoreError> fill(std::vector<RenderOp>& piece, std::size_t& bytes);

  const DocumentStore& store_;
  MergePlan plan_;
  bool begun_ = false;
  bool done_ = false;
  std::optional<StoredDocument> live_;
  std::optional<TrashEntry> trashed_;
  Bytes luid_;
  std::vector<std::int64_t> cuts_;
  std::size_t next_cut_ = 0;
  std::optional<HistoryWalk> walk_;
  bool opened_ = false;  // the piece with the erase made
  bool peeked_ = false;  // an entry peeked, to take with the next piece
  // What prepare() read: for rows of this local identity, and the first
  // walk piece's history (the genesis's and its entries') when no cut
  // comes before it.
  std::optional<Bytes> prepared_for_;
  std::vector<RenderOp> first_history_;
  std::size_t first_bytes_ = 0;
};

// The pieces of `root`'s render in full as ds.db holds it now, the verdict
// of its log rule judged on the log a page at a time; none when it has no
// log to make them of (purged): it renders whole at once.
Result<std::unique_ptr<InFullPieces>, StoreError> in_full_pieces_of(const DocumentStore& store, const Hash& root);

}  // namespace velk::document::store_detail
