#include "velk/document/store_ops/render_in_full.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "history_step.h"
#include "merge_replay.h"
#include "ruled_log_walk.h"
#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document {

namespace {

using Ops = std::vector<RenderOp>;

Result<std::monostate, StoreError> append(Ops& ops, Result<Ops, StoreError> more) {
  if (!more) return err(std::move(more).error());
  for (auto& op : more.value()) ops.push_back(std::move(op));
  return std::monostate{};
}

// The temporal operations of the log, in merge order (not empty). Sets
// `update_time` to the time the entry named `head` rendered its row with.
Result<std::monostate, StoreError> log_history(const DocumentStore& store, const Hash& root,
                                               std::vector<LogEntry>& log, std::optional<std::int64_t> version,
                                               const Bytes& luid,
                                               const std::optional<TrashEntry>& trashed,
                                               const std::optional<Hash>& head, const JudgedLog* judged,
                                               std::optional<std::uint64_t>& update_time, Ops& ops) {
  std::sort(log.begin(), log.end(), merge_order_less);
  // What the type's log rule passes over is not history, as a replay has it.
  if (log.front().doc_type) {
    if (auto rule = store.log_rule(*log.front().doc_type)) {
      const bool known = judged && judged->entries == log.size();
      std::set<Hash> judged_here;
      if (!known) judged_here = store_detail::rule_passed_over(store, *rule, log, version);
      const std::set<Hash>& passed_over = known ? judged->passed_over : judged_here;
      std::erase_if(log, [&](const LogEntry& entry) { return passed_over.contains(entry.hash); });
    }
  }
  auto genesis = Document::from_cbor(log.front().cbor);
  VELK_STORE_TRY(genesis);
  Document state = std::move(genesis).value();
  auto made = store_detail::genesis_history(store, root, state, log.front().time, ops);
  if (!made) return made;
  if (head == log.front().hash) update_time = static_cast<std::uint64_t>(log.front().time);

  ReplayedState at{std::move(state), false, log.front().hash, log.front().time};
  for (auto entry = log.begin() + 1; entry != log.end(); ++entry) {
    auto restore = store_detail::step_history(store, root, luid, *entry, at, &ops);
    if (!restore) return err(std::move(restore).error());
    // A restore renders the row with the document's own time.
    if (head == entry->hash && !restore.value()) update_time = static_cast<std::uint64_t>(entry->time);
  }
  const bool live = !at.deleted;
  // In the trash with no deletion of its own: an ancestor's took it along.
  if (live && trashed) {
    if (auto type = trashed->doc.doc_type()) {
      return append(ops, store.render_ops_for_document(*type, root, &trashed->doc, trashed->deleted_at,
                                                       trashed->luid));
    }
  }
  return std::monostate{};
}

}  // namespace

Result<Ops, StoreError> render_in_full_ops(const DocumentStore& store, const Hash& root,
                                           const JudgedLog* judged) {
  auto& db = *store.persistence;
  auto row = db.get_document(root);
  VELK_STORE_TRY(row);
  auto trashed = db.get_trash(root);
  VELK_STORE_TRY(trashed);
  auto version = db.log_version(root);
  VELK_STORE_TRY(version);
  auto log = db.log_for_root(root);
  VELK_STORE_TRY(log);

  // A root ds.db no longer knows was purged: its history stays as it is.
  const bool purged = !row.value() && !trashed.value() && log->empty();
  Ops ops{EraseRendered{root, purged}};
  const std::optional<StoredDocument>& live = row.value();
  std::optional<std::uint64_t> update_time;
  if (!log->empty()) {
    const Bytes luid = live ? live->luid : trashed.value() ? trashed.value()->luid : Bytes{};
    const std::optional<Hash> head = live ? live->prev_edit : std::nullopt;
    auto history =
        log_history(store, root, log.value(), version.value(), luid, trashed.value(), head, judged, update_time,
                    ops);
    if (!history) return err(std::move(history).error());
  }
  if (live) {
    if (auto type = live->doc.doc_type()) {
      const TimestampNames names = store_detail::timestamps_of(store, *type);
      const std::uint64_t time = update_time.value_or(live->doc.time().value_or(0));
      // Right after EraseRendered: the row leads, as in a change's own list.
      ops.insert(ops.begin() + 1,
                 Upsert{render_flat(live->doc, names.created, names.updated, time, live->luid), root, *type});
    }
  }
  return ops;
}

namespace {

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
// of rows, so that no one transaction takes back more than about a piece.
// A dry walk of the log: its operations are dropped as they come.
Result<std::vector<std::int64_t>, StoreError> cuts_of(const DocumentStore& store, const store_detail::MergePlan& plan,
                                                      const Bytes& luid) {
  auto walk = store_detail::HistoryWalk::start(store, plan, {}, luid);
  if (!walk) return err(std::move(walk).error());
  const std::size_t piece = std::max<std::size_t>(store.merges.render_piece, 1);
  std::vector<std::int64_t> cuts;
  Ops ops;
  VELK_STORE_TRY(walk->genesis_history(ops));
  std::size_t rows_since_cut = ops.size();
  for (;;) {
    auto entry = walk->peek();
    if (!entry) return err(std::move(entry).error());
    if (entry.value() == nullptr) break;
    const std::int64_t time = entry.value()->time;
    // Times past 2^63 - 1 sort last and cannot be taken back to: the erase
    // takes their rows.
    if (rows_since_cut >= piece && time > (cuts.empty() ? plan.genesis.time : cuts.back())) {
      cuts.push_back(time);
      rows_since_cut = 0;
    }
    ops.clear();
    auto taken = walk->take(ops);
    if (!taken) return err(std::move(taken).error());
    rows_since_cut += ops.size();
  }
  std::reverse(cuts.begin(), cuts.end());
  return cuts;
}

}  // namespace

RenderHandler::Status render_in_full_in_pieces(
    const DocumentStore& store, const Hash& root,
    const std::function<RenderHandler::Status(const std::vector<RenderOp>&)>& render) {
  const auto failed = [](const StoreError& error) { return RenderHandler::Status(err(error.display())); };
  const auto whole_at_once = [&]() -> RenderHandler::Status {
    auto ops = render_in_full_ops(store, root);
    if (!ops) return failed(ops.error());
    return render(ops.value());
  };
  auto& db = *store.persistence;
  auto genesis = db.get_log_entry(root);
  if (!genesis) return failed(genesis.error());
  if (!genesis.value() || genesis.value()->prev) return whole_at_once();  // purged, or no log
  store_detail::MergePlan plan;
  plan.root = root;
  plan.whole = true;
  // What the rule passes over is no history: it walks the log a page at a
  // time, as the pieces do.
  if (auto rule = genesis.value()->doc_type ? store.log_rule(*genesis.value()->doc_type) : nullptr) {
    auto version = db.log_version(root);
    if (!version) return failed(StoreError(version.error()));
    const store_detail::MergedLogWalk log(store, *genesis.value(), {}, {});
    plan.ruled = true;
    plan.passed_over = store_detail::rule_passed_over(store, *rule, log, version.value());
    if (log.failure()) return failed(*log.failure());
  }
  auto row = db.get_document(root);
  if (!row) return failed(row.error());
  auto trashed = db.get_trash(root);
  if (!trashed) return failed(trashed.error());
  const std::optional<StoredDocument>& live = row.value();
  const Bytes luid = live ? live->luid : trashed.value() ? trashed.value()->luid : Bytes{};

  plan.genesis = std::move(*genesis.value());
  // The rows there go first, a piece's worth at a time, then what is left
  // with the erase: rows of another history may lie anywhere.
  auto cuts = cuts_of(store, plan, luid);
  if (!cuts) return failed(cuts.error());
  for (const std::int64_t cut : cuts.value()) {
    if (auto rewound = render({RewindHistory{root, cut}}); !rewound) return rewound;
  }
  auto walk = store_detail::HistoryWalk::start(store, plan, {}, luid);
  if (!walk) return failed(walk.error());

  Ops piece{EraseRendered{root, false}};
  if (live) {
    if (auto type = live->doc.doc_type()) {
      auto time = row_time(store, root, *live);
      if (!time) return failed(time.error());
      const TimestampNames names = store_detail::timestamps_of(store, *type);
      piece.push_back(Upsert{render_flat(live->doc, names.created, names.updated, time.value(), live->luid), root, *type});
    }
  }
  if (auto made = walk->genesis_history(piece); !made) return failed(made.error());
  std::size_t bytes = 0;
  for (const RenderOp& op : piece) bytes += store_detail::weight_of(op);
  const std::size_t most = std::max<std::size_t>(store.merges.render_piece, 1);
  Ops ops;
  for (;;) {
    if (piece.size() >= most || bytes >= store.merges.piece_bytes) {
      if (auto rendered = render(piece); !rendered) return rendered;
      piece.clear();
      bytes = 0;
    }
    auto entry = walk->peek();
    if (!entry) return failed(entry.error());
    if (entry.value() == nullptr) break;
    ops.clear();
    auto taken = walk->take(ops);
    if (!taken) return failed(taken.error());
    for (RenderOp& op : ops) {
      bytes += store_detail::weight_of(op);
      piece.push_back(std::move(op));
    }
  }
  // In the trash with no deletion of its own: an ancestor's took it along.
  if (!walk->at().deleted && trashed.value()) {
    const TrashEntry& trash = *trashed.value();
    if (auto type = trash.doc.doc_type()) {
      auto archived = store.render_ops_for_document(*type, root, &trash.doc, trash.deleted_at, trash.luid);
      if (!archived) return failed(archived.error());
      for (RenderOp& op : archived.value()) piece.push_back(std::move(op));
    }
  }
  if (piece.empty()) return std::monostate{};
  return render(piece);
}

}  // namespace velk::document
