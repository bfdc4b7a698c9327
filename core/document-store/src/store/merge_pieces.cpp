/*
 * Hands out a committed merge's history one piece per call: first the remaining rewinds, then the
 * operations of a replay. The walk is started once and kept between calls, so each piece resumes
 * where the last one stopped.
 */
#include "merge_pieces.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "support.h"

namespace velk::document::store_detail {

MergePieces::MergePieces(const DocumentStore& store, MergePlan plan, std::vector<std::int64_t> rewinds, Bytes luid)
    : store_(store), plan_(std::move(plan)), rewinds_(std::move(rewinds)), luid_(std::move(luid)) {}

Result<std::optional<std::vector<RenderOp>>, StoreError> MergePieces::next() {
  using Piece = std::optional<std::vector<RenderOp>>;
  // A rewind takes back about a piece's worth of rows: a piece of its own.
  if (next_rewind_ < rewinds_.size()) return Piece(std::vector<RenderOp>{RewindHistory{plan_.root, rewinds_[next_rewind_++]}});
  std::vector<RenderOp> piece;
  std::size_t bytes = 0;
  if (!walk_) {
    // No added entries are passed, since the walk reads the merged ones from the log.
    auto walk = HistoryWalk::start(store_, plan_, {}, luid_);
    if (!walk) return err(std::move(walk).error());
    walk_.emplace(std::move(walk).value());
    if (plan_.whole) VELK_STORE_TRY(walk_->genesis_history(piece));
    for (const RenderOp& op : piece) bytes += weight_of(op);
  }
  // With a limit of 0 the loop would never run and the history would end early.
  const std::size_t most = std::max<std::size_t>(store_.merges.render_piece, 1);
  std::vector<RenderOp> ops;
  // Limits are checked before an entry is taken: at 99 of 100 operations, an entry giving 3 makes
  // a piece of 102.
  while (piece.size() < most && bytes < store_.merges.piece_bytes) {
    // peek() already moves past the entry, so each one needs its take() before the next peek(), or
    // its change is lost from the state.
    auto entry = walk_->peek();
    if (!entry) return err(std::move(entry).error());
    if (entry.value() == nullptr) break;
    ops.clear();
    auto taken = walk_->take(ops);
    if (!taken) return err(std::move(taken).error());
    for (const RenderOp& op : ops) bytes += weight_of(op);
    piece.insert(piece.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
  }
  if (piece.empty()) return Piece{};
  return Piece(std::move(piece));
}

}  // namespace velk::document::store_detail
