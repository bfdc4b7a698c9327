#include "merge_replay.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "history_step.h"
#include "support.h"
#include "velk/cbor/codec.h"
#include "velk/document/json_form.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document::store_detail {

namespace {

// Log entries read at a time, at most and at first; and about the bytes
// a page holds, which sizes the next one: a long replay holds no more of
// its log, whatever its entries weigh.
constexpr std::size_t kReadPage = 512;
constexpr std::size_t kFirstPage = 4;
constexpr std::size_t kPageBytes = std::size_t{1} << 20;
// The bytes of states one replay keeps for its merge to write, at most:
// past it every other one is dropped and the rest are kept twice as far
// apart. A kept state only spares a later merge some replay.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
// What an operation without a row of its own weighs.
constexpr std::size_t kOperationWeight = 64;

std::uint64_t unsigned_time(std::int64_t time) { return static_cast<std::uint64_t>(time); }

std::size_t size_of(const cbor::Value& value) {
  auto size = cbor::encoded_size(value);
  return size ? size.value() : 0;
}

// Where the states kept on a replay go: every `every` entries at least,
// and only once the entries since the last one hold as many bytes as it
// did, so that kept states never take more room than the log.
class KeepSpacing {
 public:
  KeepSpacing(std::size_t every, std::size_t first_size) : every_(std::max<std::size_t>(every, 1)), last_size_(first_size) {}
  // Counts an entry of `bytes`; true when a state is due after it.
  bool due(std::size_t bytes) {
    ++entries_;
    bytes_ += bytes;
    return entries_ >= every_ && bytes_ >= last_size_ * spread_;
  }
  void kept(std::size_t size) {
    entries_ = 0;
    bytes_ = 0;
    last_size_ = size;
  }
  // Twice as far apart from now on.
  void wider() {
    every_ *= 2;
    spread_ *= 2;
  }

 private:
  std::size_t every_;
  std::size_t last_size_;
  std::size_t spread_ = 1;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

// The states a replay keeps, within kKeptBytes.
class KeptStates {
 public:
  KeptStates(std::size_t every, const Document& first) : spacing_(every, size_of(first.value())) {}
  // After an entry of `bytes` that ended in `at`.
  void after(const Hash& root, const LogEntry& entry, std::size_t bytes, const ReplayedState& at, bool renders) {
    if (!spacing_.due(bytes) || !renders) return;
    const std::size_t size = size_of(at.state.value());
    spacing_.kept(size);
    kept_.push_back(KeptState{root, entry.hash, entry.time, at.state, at.deleted});
    sizes_.push_back(size);
    held_ += size;
    while (held_ > kKeptBytes && kept_.size() > 1) thin();
  }
  std::vector<KeptState> take() { return std::move(kept_); }

 private:
  void thin() {
    std::size_t to = 0;
    held_ = 0;
    for (std::size_t k = 1; k < kept_.size(); k += 2, ++to) {
      kept_[to] = std::move(kept_[k]);
      sizes_[to] = sizes_[k];
      held_ += sizes_[to];
    }
    kept_.resize(to);
    sizes_.resize(to);
    spacing_.wider();
  }
  KeepSpacing spacing_;
  std::vector<KeptState> kept_;
  std::vector<std::size_t> sizes_;
  std::size_t held_ = 0;
};

// The history a replay renders again, held while it fits `hold`.
class HeldHistory {
 public:
  explicit HeldHistory(HistoryHold hold) : hold_(hold) {}
  void add(std::vector<RenderOp>& ops) {
    if (!held_) return;
    for (const RenderOp& op : ops) bytes_ += weight_of(op);
    if (history_.size() + ops.size() > hold_.operations || bytes_ > hold_.bytes) {
      held_ = false;
      history_ = {};
      return;
    }
    history_.insert(history_.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
  }
  bool held() const { return held_; }
  std::vector<RenderOp> take() { return std::move(history_); }

 private:
  HistoryHold hold_;
  bool held_ = true;
  std::size_t bytes_ = 0;
  std::vector<RenderOp> history_;
};

// What rendered.db takes for the rows `ops` insert, at most and at least.
void weigh_inserts(const std::vector<RenderOp>& ops, MergedHistory& out) {
  for (const RenderOp& op : ops) {
    const auto* insert = std::get_if<TemporalInsert>(&op);
    if (insert == nullptr) continue;
    out.inserted += stored_bytes_at_most(*insert);
    auto text = cbor_to_json_string(insert->row);
    out.inserted_at_least += text ? text->size() : 0;
  }
}

}  // namespace

std::uint64_t grows_at_most(const MergedHistory& merged) {
  // The states kept: each a row of its own, its state spilling to pages of
  // which the last may be nearly empty.
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kColumns = 256;  // root, entry hash, time, flag, index entries
  std::uint64_t bytes = merged.inserted;
  for (const KeptState& kept : merged.keep) {
    const std::uint64_t state = size_of(kept.state.value());
    bytes += state + state / 16 + kPage + kColumns;
  }
  return bytes;
}

HistoryHold hold_in_slice(const DocumentStore& store) { return {HistoryHold{}.operations, store.merges.piece_bytes}; }

HistoryHold hold_in_run(const DocumentStore& store) {
  return {std::max<std::size_t>(store.merges.render_piece, 1), store.merges.piece_bytes};
}

std::size_t weight_of(const RenderOp& op) {
  if (const auto* insert = std::get_if<TemporalInsert>(&op)) return kOperationWeight + size_of(insert->row);
  if (const auto* upsert = std::get_if<Upsert>(&op)) return kOperationWeight + size_of(upsert->doc.value());
  if (const auto* archive = std::get_if<TemporalArchive>(&op)) return kOperationWeight + size_of(archive->key);
  return kOperationWeight;
}

Result<MergePlan, StoreError> plan_merge(const DocumentStore& store, const Hash& root, std::int64_t from, bool late,
                                         std::optional<std::size_t> limit) {
  auto& db = *store.persistence;
  auto genesis = db.get_log_entry(root);
  VELK_STORE_TRY(genesis);
  if (!genesis.value() || genesis.value()->prev) return err(StoreError(StoreError::NotFound{}));
  MergePlan plan;
  plan.root = root;
  plan.from = from;
  plan.genesis = std::move(*genesis.value());
  // The rendered history keeps the rows of times before `from`: a genesis
  // dated at or after it has rows there that only a render in full makes.
  plan.whole = late || unsigned_time(plan.genesis.time) >= unsigned_time(from);
  std::optional<LogPlace> after;
  if (!plan.whole) {
    auto kept = db.kept_state_before(root, from);
    VELK_STORE_TRY(kept);
    if (kept.value()) after = LogPlace{kept.value()->time, kept.value()->hash};
    plan.start = std::move(kept).value();
  }
  const std::size_t counted_up_to = limit ? *limit + 1 : 0;
  auto counted = db.count_log_after(root, after, counted_up_to);
  VELK_STORE_TRY(counted);
  if (counted->late && !plan.whole) {
    plan.whole = true;
    plan.start.reset();
    counted = db.count_log_after(root, std::nullopt, counted_up_to);
    VELK_STORE_TRY(counted);
  }
  plan.entries = counted->entries;
  return plan;
}

HistoryWalk::HistoryWalk(const DocumentStore& store, const MergePlan& plan, std::vector<LogEntry> added, Bytes luid,
                         ReplayedState at)
    : store_(&store),
      root_(plan.root),
      from_(plan.from),
      whole_(plan.whole),
      luid_(std::move(luid)),
      genesis_time_(plan.genesis.time),
      passed_over_(plan.passed_over),
      at_(std::move(at)),
      page_entries_(kFirstPage),
      added_(std::move(added)) {
  if (plan.start) place_ = LogPlace{plan.start->time, plan.start->hash};
  std::sort(added_.begin(), added_.end(), merge_order_less);
}

Result<HistoryWalk, StoreError> HistoryWalk::start(const DocumentStore& store, const MergePlan& plan,
                                                   std::vector<LogEntry> added, Bytes luid) {
  if (plan.start) {
    ReplayedState at{plan.start->state, plan.start->deleted, plan.start->hash, plan.start->time};
    return HistoryWalk(store, plan, std::move(added), std::move(luid), std::move(at));
  }
  auto genesis = Document::from_cbor(plan.genesis.cbor);
  VELK_STORE_TRY(genesis);
  ReplayedState at{std::move(genesis).value(), false, plan.genesis.hash, plan.genesis.time};
  return HistoryWalk(store, plan, std::move(added), std::move(luid), std::move(at));
}

Result<std::monostate, StoreError> HistoryWalk::genesis_history(std::vector<RenderOp>& ops) const {
  return store_detail::genesis_history(*store_, root_, at_.state, genesis_time_, ops);
}

Result<const LogEntry*, StoreError> HistoryWalk::peek() {
  for (;;) {
    if (next_ == page_.size() && more_) {
      page_ = {};
      auto read = store_->persistence->log_after(root_, place_, page_entries_);
      VELK_STORE_TRY(read);
      page_ = std::move(read).value();
      next_ = 0;
      more_ = page_.size() == page_entries_;
      if (!page_.empty()) place_ = LogPlace{page_.back().time, page_.back().hash};
      std::size_t bytes = 0;
      for (const LogEntry& entry : page_) bytes += entry.cbor.size();
      const std::size_t average = std::max<std::size_t>(bytes / std::max<std::size_t>(page_.size(), 1), 1);
      page_entries_ = std::clamp<std::size_t>(kPageBytes / average, 1, kReadPage);
    }
    const bool from_log = next_ < page_.size();
    if (!from_log && next_added_ == added_.size()) {
      peeked_ = nullptr;
      return peeked_;
    }
    if (from_log && (next_added_ == added_.size() || merge_order_less(page_[next_], added_[next_added_]))) {
      peeked_ = &page_[next_++];
      return peeked_;
    }
    peeked_ = &added_[next_added_++];
    if (!from_log || page_[next_].hash != peeked_->hash) return peeked_;
    // Logged already: the log's copy comes next.
  }
}

bool HistoryWalk::renders(const LogEntry& entry) const {
  return whole_ || unsigned_time(entry.time) >= unsigned_time(from_);
}

Result<bool, StoreError> HistoryWalk::take(std::vector<RenderOp>& ops) {
  assert(peeked_ != nullptr);
  assert(whole_ || peeked_->time >= 0);
  // What the log rule passes over is no history: no state, no row.
  if (passed_over_.contains(peeked_->hash)) return false;
  // Entries before `from` stand as the log had them: their rows and kept
  // states are there already.
  return step_history(*store_, root_, luid_, *peeked_, at_, renders(*peeked_) ? &ops : nullptr);
}

Result<MergedHistory, StoreError> replay_merge(const DocumentStore& store, MergePlan plan, std::vector<LogEntry> added,
                                               const Bytes& luid, HistoryHold hold) {
  auto walk = HistoryWalk::start(store, plan, std::move(added), luid);
  if (!walk) return err(std::move(walk).error());
  MergedHistory out;
  const auto weigh = [&out, &hold](const std::vector<RenderOp>& ops) {
    if (hold.weigh_rows) weigh_inserts(ops, out);
  };
  HeldHistory history(hold);
  std::vector<RenderOp> ops;
  if (plan.whole) {
    VELK_STORE_TRY(walk->genesis_history(ops));
    weigh(ops);
    history.add(ops);
  }
  // Times to take the history back to, besides `from`: one each time the
  // entries since the last have rendered a piece's worth of rows, so that
  // each rewind touches about as many rows as a piece of the render does.
  std::vector<std::int64_t> cuts;
  std::size_t rows_since_cut = 0;
  const std::size_t piece = std::max<std::size_t>(store.merges.render_piece, 1);
  KeptStates keep(store.merges.keep_every, walk->at().state);
  for (;;) {
    auto next = walk->peek();
    if (!next) return err(std::move(next).error());
    if (next.value() == nullptr) break;
    const LogEntry& entry = *next.value();
    const bool renders = walk->renders(entry);
    if (renders && !plan.whole && rows_since_cut >= piece && entry.time > (cuts.empty() ? plan.from : cuts.back())) {
      cuts.push_back(entry.time);
      rows_since_cut = 0;
    }
    ops.clear();
    auto restore = walk->take(ops);
    if (!restore) return err(std::move(restore).error());
    rows_since_cut += ops.size();
    weigh(ops);
    history.add(ops);
    out.ends_with_restore = restore.value();
    if (!plan.ruled) keep.after(plan.root, entry, entry.cbor.size(), walk->at(), renders);
  }
  out.replayed = walk->at();
  out.keep = keep.take();
  if (!plan.whole) {
    // The latest first: between two pieces the history stands as it was up
    // to the last time taken back.
    out.rewinds.assign(cuts.rbegin(), cuts.rend());
    out.rewinds.push_back(plan.from);
  }
  out.held = history.held();
  out.history = history.take();
  out.plan = std::move(plan);
  return out;
}

Result<std::monostate, StoreError> write_merge(const DocumentStore& store, const Hash& root,
                                               const StoredDocument& before, const MergedHistory& merged,
                                               const Bytes& uid, std::vector<RenderOp>& renders) {
  auto& db = *store.persistence;
  for (const KeptState& kept : merged.keep) VELK_STORE_TRY(db.keep_state(kept));
  const ReplayedState& r = merged.replayed;
  const auto old_type = before.doc.doc_type();
  const bool whole = merged.plan.whole;
  const RenderOp first = whole ? RenderOp(EraseRendered{root}) : RenderOp(RewindHistory{root, merged.rewinds.front()});
  // The rest of the history, when it is held.
  const auto rest = [&] {
    if (!merged.held) return;
    for (std::size_t k = 1; k < merged.rewinds.size(); ++k) renders.push_back(RewindHistory{root, merged.rewinds[k]});
    renders.insert(renders.end(), merged.history.begin(), merged.history.end());
  };
  if (r.deleted) {
    std::vector<RenderOp> cascade;
    std::vector<Hash> deleted;
    auto done = cascade_delete(store, root, r.last_hash, uid, r.last_time, cascade, deleted);
    if (!done) return done;
    for (auto& op : cascade) {
      if (root_of(op) != root) renders.push_back(std::move(op));
    }
    renders.push_back(first);
    if (old_type && !whole) renders.push_back(Delete{*old_type, root});
    rest();
    return std::monostate{};
  }
  VELK_STORE_TRY(db.put_document(root, StoredDocument{r.state, before.luid, r.last_hash}));
  // The history taken back from its latest part (or the root erased) first,
  // then the row, then the rest taken back and the history rendered again:
  // should it go out in pieces, the row leads.
  renders.push_back(first);
  const auto new_type = r.state.doc_type();
  // A type change moves the row to another table; a render in full erases
  // the old one with the rest.
  if (old_type && old_type != new_type && !whole) renders.push_back(Delete{*old_type, root});
  if (new_type) {
    const TimestampNames names = timestamps_of(store, *new_type);
    // A restore renders the row with the document's own time.
    const std::uint64_t time = merged.ends_with_restore ? r.state.time().value_or(0) : unsigned_time(r.last_time);
    renders.push_back(Upsert{render_flat(r.state, names.created, names.updated, time, before.luid), root, *new_type});
  }
  rest();
  return std::monostate{};
}

}  // namespace velk::document::store_detail
