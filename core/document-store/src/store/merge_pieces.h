// The history of a merge too long to hold (merge_replay.h), rendered again
// in pieces once the merge has committed: made again from ds.db as each
// piece goes out, so that what it holds is its replay's state, a page of
// the log and one piece. The same operations, in the same order, as the
// merge's replay gave: the log now holds the merged entries. A change of
// the root meanwhile (its writers go on between pieces) has the pieces left
// made again in full, and a cascade renders the root in full and drops them
// (render_pieces_left).
#pragma once

#include <optional>
#include <vector>

#include "merge_replay.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document::store_detail {

class MergePieces final : public RenderPieces {
 public:
  // The history of a merge planned by `plan` after its first operation
  // (write_merge): the rest of its `rewinds`, each a piece, then what its
  // entries render, in pieces of DocumentStore::merges.render_piece
  // operations and piece_bytes at most (an entry's operations go together).
  MergePieces(const DocumentStore& store, MergePlan plan, std::vector<std::int64_t> rewinds, Bytes luid);

  Result<std::optional<std::vector<RenderOp>>, StoreError> next() override;

 private:
  const DocumentStore& store_;
  MergePlan plan_;
  std::vector<std::int64_t> rewinds_;
  std::size_t next_rewind_ = 1;  // the first went with the merge
  Bytes luid_;
  std::optional<HistoryWalk> walk_;
};

}  // namespace velk::document::store_detail
