// A root's render in full made a piece at a time as the pieces go out
// (render_in_full_in_pieces, and a ruled root's run that writes the root as
// its whole log gives it, merge_run.h): what it holds is the replay's
// state, a page of the log and one piece, whatever the history.
#pragma once

#include <cstdint>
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

  Result<std::optional<std::vector<RenderOp>>, StoreError> next() override;
  // Whether every piece has been made.
  bool exhausted() const { return done_; }

 private:
  Result<std::monostate, StoreError> begin();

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
  bool peeked_ = false;  // an entry peeked, to take with the next piece
};

}  // namespace velk::document::store_detail
