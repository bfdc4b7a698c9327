#include "merge_replay.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "history_step.h"
#include "support.h"
#include "velk/cbor/codec.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document::store_detail {

namespace {

// Log entries read at a time: a long replay holds no more of its log.
constexpr std::size_t kReadPage = 512;

std::uint64_t unsigned_time(std::int64_t time) { return static_cast<std::uint64_t>(time); }

std::size_t size_of(const Document& state) {
  auto size = cbor::encoded_size(state.value());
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
    return entries_ >= every_ && bytes_ >= last_size_;
  }
  void kept(std::size_t size) {
    entries_ = 0;
    bytes_ = 0;
    last_size_ = size;
  }

 private:
  std::size_t every_;
  std::size_t last_size_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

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

Result<MergedHistory, StoreError> replay_merge(const DocumentStore& store, const MergePlan& plan,
                                               std::vector<LogEntry> added, const Bytes& luid) {
  std::sort(added.begin(), added.end(), merge_order_less);
  MergedHistory out;
  out.whole = plan.whole;
  ReplayedState& at = out.replayed;
  std::optional<LogPlace> place;
  if (plan.start) {
    at = ReplayedState{plan.start->state, plan.start->deleted, plan.start->hash, plan.start->time};
    place = LogPlace{plan.start->time, plan.start->hash};
  } else {
    auto genesis = Document::from_cbor(plan.genesis.cbor);
    VELK_STORE_TRY(genesis);
    at = ReplayedState{std::move(genesis).value(), false, plan.genesis.hash, plan.genesis.time};
  }
  if (plan.whole) {
    out.history.push_back(EraseRendered{plan.root});
    auto made = genesis_history(store, plan.root, at.state, plan.genesis.time, out.history);
    if (!made) return err(std::move(made).error());
  }
  // Times to take the history back to, besides `from`: one each time the
  // entries since the last have rendered a piece's worth of rows, so that
  // each rewind touches about as many rows as a piece of the render does.
  std::vector<std::int64_t> cuts;
  std::size_t rows_since_cut = 0;
  const std::size_t piece = std::max<std::size_t>(store.merges.render_piece, 1);

  KeepSpacing spacing(store.merges.keep_every, size_of(at.state));
  std::vector<LogEntry> page;
  std::size_t next = 0;
  std::size_t next_added = 0;
  bool more = true;
  for (;;) {
    if (next == page.size() && more) {
      auto read = store.persistence->log_after(plan.root, place, kReadPage);
      VELK_STORE_TRY(read);
      page = std::move(read).value();
      next = 0;
      more = page.size() == kReadPage;
      if (!page.empty()) place = LogPlace{page.back().time, page.back().hash};
    }
    const bool from_log = next < page.size();
    if (!from_log && next_added == added.size()) break;
    const LogEntry* entry = nullptr;
    if (from_log && (next_added == added.size() || merge_order_less(page[next], added[next_added]))) {
      entry = &page[next++];
    } else {
      entry = &added[next_added++];
      if (from_log && page[next].hash == entry->hash) continue;  // logged already
    }
    assert(plan.whole || entry->time >= 0);
    // Entries before `from` stand as the log had them: their rows and kept
    // states are there already.
    const bool changed = unsigned_time(entry->time) >= unsigned_time(plan.from);
    if (changed && !plan.whole && rows_since_cut >= piece && entry->time > (cuts.empty() ? plan.from : cuts.back())) {
      cuts.push_back(entry->time);
      rows_since_cut = 0;
    }
    const std::size_t rows_before = out.history.size();
    auto restore = step_history(store, plan.root, luid, *entry, at, plan.whole || changed ? &out.history : nullptr);
    if (!restore) return err(std::move(restore).error());
    rows_since_cut += out.history.size() - rows_before;
    out.ends_with_restore = restore.value();
    if (spacing.due(entry->cbor.size()) && changed) {
      spacing.kept(size_of(at.state));
      out.keep.push_back(KeptState{plan.root, entry->hash, entry->time, at.state, at.deleted});
    }
  }
  if (!plan.whole) {
    // The latest first: between two pieces the history stands as it was up
    // to the last time taken back.
    std::vector<RenderOp> rewinds;
    rewinds.reserve(cuts.size() + 1);
    for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) rewinds.push_back(RewindHistory{plan.root, *cut});
    rewinds.push_back(RewindHistory{plan.root, plan.from});
    out.history.insert(out.history.begin(), rewinds.begin(), rewinds.end());
  }
  return out;
}

Result<std::monostate, StoreError> write_merge(const DocumentStore& store, const Hash& root,
                                               const StoredDocument& before, const MergedHistory& merged,
                                               const Bytes& uid, std::vector<RenderOp>& renders) {
  auto& db = *store.persistence;
  for (const KeptState& kept : merged.keep) VELK_STORE_TRY(db.keep_state(kept));
  const ReplayedState& r = merged.replayed;
  const auto old_type = before.doc.doc_type();
  if (r.deleted) {
    std::vector<RenderOp> cascade;
    std::vector<Hash> deleted;
    auto done = cascade_delete(store, root, r.last_hash, uid, r.last_time, cascade, deleted);
    if (!done) return done;
    for (auto& op : cascade) {
      if (root_of(op) != root) renders.push_back(std::move(op));
    }
    renders.push_back(merged.history.front());
    if (old_type && !merged.whole) renders.push_back(Delete{*old_type, root});
    renders.insert(renders.end(), merged.history.begin() + 1, merged.history.end());
    return std::monostate{};
  }
  VELK_STORE_TRY(db.put_document(root, StoredDocument{r.state, before.luid, r.last_hash}));
  // The history taken back from its latest part (or the root erased) first,
  // then the row, then the rest taken back and the history rendered again:
  // should it go out in pieces, the row leads.
  renders.push_back(merged.history.front());
  const auto new_type = r.state.doc_type();
  // A type change moves the row to another table; a render in full erases
  // the old one with the rest.
  if (old_type && old_type != new_type && !merged.whole) renders.push_back(Delete{*old_type, root});
  if (new_type) {
    const TimestampNames names = timestamps_of(store, *new_type);
    // A restore renders the row with the document's own time.
    const std::uint64_t time = merged.ends_with_restore ? r.state.time().value_or(0) : unsigned_time(r.last_time);
    renders.push_back(Upsert{render_flat(r.state, names.created, names.updated, time, before.luid), root, *new_type});
  }
  renders.insert(renders.end(), merged.history.begin() + 1, merged.history.end());
  return std::monostate{};
}

}  // namespace velk::document::store_detail
