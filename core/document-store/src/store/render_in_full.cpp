#include "velk/document/store_ops/render_in_full.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "history_step.h"
#include "in_full_pieces.h"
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
  // What the rule passes over is no history: it walks the log a page at a
  // time, as the pieces do.
  std::set<Hash> passed_over;
  if (auto rule = genesis.value()->doc_type ? store.log_rule(*genesis.value()->doc_type) : nullptr) {
    auto version = db.log_version(root);
    if (!version) return failed(StoreError(version.error()));
    auto answer = store_detail::rule_passed_over(store, *rule, store_detail::MergedLogWalk(store, *genesis.value(), {}, {}),
                                                 version.value());
    if (!answer) return failed(answer.error());
    passed_over = std::move(answer).value();
  }
  store_detail::InFullPieces pieces(store, std::move(*genesis.value()), std::move(passed_over));
  for (;;) {
    auto piece = pieces.next();
    if (!piece) return failed(piece.error());
    if (!piece.value()) return std::monostate{};
    if (auto rendered = render(*piece.value()); !rendered) return rendered;
  }
}

}  // namespace velk::document
