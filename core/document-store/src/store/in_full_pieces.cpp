#include "in_full_pieces.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "ruled_log_walk.h"
#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/editing/update.h"

namespace velk::document::store_detail {

namespace {

using Ops = std::vector<RenderOp>;

// The time the row renders with: that of its head entry, or the document's
// own when the head restores it (or is not in the log).
Result<std::uint64_t, StoreError> row_time(const DocumentStore& store, const Hash& root, const StoredDocument& live) {
  const std::uint64_t own = live.doc.time().value_or(0);
  if (!live.prev_edit) return own;
  auto head = store.persistence->get_log_entry(*live.prev_edit);
  VELK_STORE_TRY(head);
  if (!head.value() || head.value()->root != root) return own;
  if (!head.value()->prev) return static_cast<std::uint64_t>(head.value()->time);  // the genesis
  auto envelope = Document::from_cbor(head.value()->cbor);
  VELK_STORE_TRY(envelope);
  const cbor::Value* raw = envelope->get("update");
  if (!raw) return err(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto update = parse_update(*raw);
  if (!update) return err(StoreError(std::move(update).error()));
  return update->is_restore ? own : static_cast<std::uint64_t>(head.value()->time);
}

// Times to take `plan`'s rendered history back to before it is erased,
// the latest first: one each time its entries have rendered a piece's worth
// of rows (in number or in bytes), so that no one transaction takes back
// more than about a piece. What is rendered may be another history (one
// before a deletion merged amid it, or before a removal passed over its
// entries): an entry weighs at least its own bytes, about what it rendered
// there.
// A dry walk of the log with `added` merged in: its operations are dropped
// as they come.
Result<std::vector<std::int64_t>, StoreError> cuts_of(const DocumentStore& store, const MergePlan& plan,
                                                      std::vector<LogEntry> added, const Bytes& luid) {
  auto walk = HistoryWalk::start(store, plan, std::move(added), luid);
  if (!walk) return err(std::move(walk).error());
  const std::size_t piece = std::max<std::size_t>(store.merges.render_piece, 1);
  std::vector<std::int64_t> cuts;
  Ops ops;
  VELK_STORE_TRY(walk->genesis_history(ops));
  std::size_t rows_since_cut = ops.size();
  std::size_t bytes_since_cut = 0;
  for (const RenderOp& op : ops) bytes_since_cut += weight_of(op);
  for (;;) {
    auto entry = walk->peek();
    if (!entry) return err(std::move(entry).error());
    if (entry.value() == nullptr) break;
    const std::int64_t time = entry.value()->time;
    const std::size_t own = entry.value()->cbor.size();
    // Times past 2^63 - 1 sort last and cannot be taken back to: the erase
    // takes their rows.
    const bool full = rows_since_cut >= piece || bytes_since_cut >= store.merges.piece_bytes;
    if (full && time > (cuts.empty() ? plan.genesis.time : cuts.back())) {
      cuts.push_back(time);
      rows_since_cut = 0;
      bytes_since_cut = 0;
    }
    ops.clear();
    auto taken = walk->take(ops);
    if (!taken) return err(std::move(taken).error());
    rows_since_cut += ops.size();
    std::size_t weighs = 0;
    for (const RenderOp& op : ops) weighs += weight_of(op);
    bytes_since_cut += std::max(weighs, own);
  }
  std::reverse(cuts.begin(), cuts.end());
  return cuts;
}

}  // namespace

InFullPieces::InFullPieces(const DocumentStore& store, LogEntry genesis, std::set<Hash> passed_over) : store_(store) {
  plan_.root = genesis.hash;
  plan_.whole = true;
  plan_.genesis = std::move(genesis);
  plan_.passed_over = std::move(passed_over);
}

Result<std::monostate, StoreError> InFullPieces::prepare(std::vector<LogEntry> added, Bytes luid) {
  auto cuts = cuts_of(store_, plan_, added, luid);
  if (!cuts) return err(std::move(cuts).error());
  cuts_ = std::move(cuts).value();
  prepared_for_ = std::move(luid);
  // A first piece that takes the history back reads nothing of the log.
  if (!cuts_.empty()) return std::monostate{};
  auto walk = HistoryWalk::start(store_, plan_, std::move(added), *prepared_for_);
  if (!walk) return err(std::move(walk).error());
  walk_.emplace(std::move(walk).value());
  VELK_STORE_TRY(walk_->genesis_history(first_history_));
  for (const RenderOp& op : first_history_) first_bytes_ += weight_of(op);
  auto filled = fill(first_history_, first_bytes_);
  if (!filled) return err(std::move(filled).error());
  return std::monostate{};
}

Result<std::monostate, StoreError> InFullPieces::begin() {
  auto& db = *store_.persistence;
  auto row = db.get_document(plan_.root);
  VELK_STORE_TRY(row);
  auto trashed = db.get_trash(plan_.root);
  VELK_STORE_TRY(trashed);
  live_ = std::move(row).value();
  trashed_ = std::move(trashed).value();
  luid_ = live_ ? live_->luid : trashed_ ? trashed_->luid : Bytes{};
  begun_ = true;
  if (prepared_for_ == luid_) return std::monostate{};
  // Rows of another local identity weigh otherwise: made again.
  walk_.reset();
  peeked_ = false;
  first_history_.clear();
  first_bytes_ = 0;
  // The rows there go first, a piece's worth at a time, then what is left
  // with the erase: rows of another history may lie anywhere.
  auto cuts = cuts_of(store_, plan_, {}, luid_);
  if (!cuts) return err(std::move(cuts).error());
  cuts_ = std::move(cuts).value();
  return std::monostate{};
}

Result<bool, StoreError> InFullPieces::fill(Ops& piece, std::size_t& bytes) {
  const std::size_t most = std::max<std::size_t>(store_.merges.render_piece, 1);
  Ops ops;
  for (;;) {
    // The entry peeked is taken with the next piece when this one is full:
    // peeking it tells whether any is left.
    if (!peeked_) {
      auto entry = walk_->peek();
      if (!entry) return err(std::move(entry).error());
      if (entry.value() == nullptr) return false;
      peeked_ = true;
    }
    if (piece.size() >= most || bytes >= store_.merges.piece_bytes) return true;
    ops.clear();
    auto taken = walk_->take(ops);
    if (!taken) return err(std::move(taken).error());
    peeked_ = false;
    for (RenderOp& op : ops) {
      bytes += weight_of(op);
      piece.push_back(std::move(op));
    }
  }
}

Result<std::optional<std::vector<RenderOp>>, StoreError> InFullPieces::next() {
  using Piece = std::optional<Ops>;
  if (!begun_) {
    if (auto begun = begin(); !begun) return err(std::move(begun).error());
  }
  if (next_cut_ < cuts_.size()) return Piece(Ops{RewindHistory{plan_.root, cuts_[next_cut_++]}});
  if (done_) return Piece{};
  Ops piece;
  std::size_t bytes = 0;
  if (!opened_) {
    opened_ = true;
    piece.push_back(EraseRendered{plan_.root, false});
    if (live_) {
      if (auto type = live_->doc.doc_type()) {
        auto time = row_time(store_, plan_.root, *live_);
        if (!time) return err(std::move(time).error());
        const TimestampNames names = timestamps_of(store_, *type);
        piece.push_back(
            Upsert{render_flat(live_->doc, names.created, names.updated, time.value(), live_->luid), plan_.root, *type});
      }
    }
    for (const RenderOp& op : piece) bytes += weight_of(op);
    if (!walk_) {
      auto walk = HistoryWalk::start(store_, plan_, {}, luid_);
      if (!walk) return err(std::move(walk).error());
      walk_.emplace(std::move(walk).value());
      VELK_STORE_TRY(walk_->genesis_history(first_history_));
      for (const RenderOp& op : first_history_) first_bytes_ += weight_of(op);
    }
    bytes += first_bytes_;
    piece.insert(piece.end(), std::make_move_iterator(first_history_.begin()),
                 std::make_move_iterator(first_history_.end()));
    first_history_.clear();
  }
  auto more = fill(piece, bytes);
  if (!more) return err(std::move(more).error());
  if (more.value()) return Piece(std::move(piece));
  done_ = true;
  // In the trash with no deletion of its own: an ancestor's took it along.
  if (!walk_->at().deleted && trashed_) {
    if (auto type = trashed_->doc.doc_type()) {
      auto archived =
          store_.render_ops_for_document(*type, plan_.root, &trashed_->doc, trashed_->deleted_at, trashed_->luid);
      if (!archived) return err(std::move(archived).error());
      piece.insert(piece.end(), std::make_move_iterator(archived->begin()), std::make_move_iterator(archived->end()));
    }
  }
  if (piece.empty()) return Piece{};
  return Piece(std::move(piece));
}

Result<std::unique_ptr<InFullPieces>, StoreError> in_full_pieces_of(const DocumentStore& store, const Hash& root) {
  auto& db = *store.persistence;
  auto genesis = db.get_log_entry(root);
  VELK_STORE_TRY(genesis);
  if (!genesis.value() || genesis.value()->prev) return std::unique_ptr<InFullPieces>{};  // purged, or no log
  // What the rule passes over is no history: it walks the log a page at a
  // time, as the pieces do.
  std::set<Hash> passed_over;
  if (auto rule = genesis.value()->doc_type ? store.log_rule(*genesis.value()->doc_type) : nullptr) {
    auto version = db.log_version(root);
    VELK_STORE_TRY(version);
    auto answer = rule_passed_over(store, *rule, MergedLogWalk(store, *genesis.value(), {}, {}, version.value()),
                                   version.value());
    VELK_STORE_TRY(answer);
    passed_over = std::move(answer).value();
  }
  return std::make_unique<InFullPieces>(store, std::move(*genesis.value()), std::move(passed_over));
}

}  // namespace velk::document::store_detail
