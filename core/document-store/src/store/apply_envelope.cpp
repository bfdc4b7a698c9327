#include "velk/document/store_ops/apply_envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "log_replay.h"
#include "merge_replay.h"
#include "ruled_merge.h"
#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/editing/validator.h"
#include "velk/document/store_ops/render_in_full.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document {

namespace {

using store_detail::write_context;

std::uint64_t unsigned_time(std::int64_t time) { return static_cast<std::uint64_t>(time); }

// The envelope facts every branch uses.
struct Prepared {
  Hash root;
  std::int64_t time = 0;
  Bytes uid;
};

Result<Document, StoreError> apply_to(const Document& state, const Update& update, bool* tombstone) {
  auto applied = apply_update(state.value(), update);
  if (!applied) return err(StoreError(std::move(applied).error()));
  *tombstone = !applied.value().has_value();
  if (*tombstone) return state;
  auto doc = Document::from_value(std::move(*applied.value()));
  if (!doc) return err(StoreError(std::move(doc).error()));
  return std::move(doc).value();
}

Result<Update, StoreError> update_of(const Document& envelope) {
  const cbor::Value* value = envelope.get("update");
  if (!value) return err(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto update = parse_update(*value);
  if (!update) return err(StoreError(std::move(update).error()));
  return std::move(update).value();
}

LogEntry log_entry(const Hash& hash, const Document& envelope, const Prepared& p,
                   std::optional<std::string> doc_type, const SyncItem& item,
                   std::uint64_t received_at) {
  return LogEntry{hash, envelope.prev(), p.root, std::move(doc_type), p.time,
                  static_cast<std::int64_t>(received_at), item.data, item.signatures};
}

Result<InjectOutcome, StoreError> write_live(const DocumentStore& store, const Prepared& p,
                                             const std::string& type, const StoredDocument& stored,
                                             const Document& next, const Hash& state_end,
                                             std::int64_t render_time, std::vector<RenderOp>& ops) {
  VELK_STORE_TRY(store.persistence->put_document(p.root,
                                                 StoredDocument{next, stored.luid, state_end}));
  auto temporal = store.render_ops_for_change(type, p.root, &stored.doc, &next, render_time,
                                              store_detail::actor_of(p.uid));
  if (!temporal) return err(std::move(temporal).error());
  // The row renders under the new state's type; a type change removes the
  // row from the old type's table.
  const std::string new_type = next.doc_type().value_or(type);
  if (new_type != type) ops.push_back(Delete{type, p.root});
  const TimestampNames names = store_detail::timestamps_of(store, new_type);
  // The row's own local identity, as a render in full gives it.
  ops.push_back(Upsert{render_flat(next, names.created, names.updated,
                                   static_cast<std::uint64_t>(render_time), stored.luid),
                       p.root, new_type});
  for (auto& op : temporal.value()) ops.push_back(std::move(op));
  return InjectOutcome::applied();
}

Result<InjectOutcome, StoreError> write_deletion(const DocumentStore& store, const Prepared& p,
                                                 const Hash& group, std::int64_t time,
                                                 std::vector<RenderOp>& ops) {
  std::vector<Hash> deleted;
  auto done = cascade_delete(store, p.root, group, p.uid, time, ops, deleted);
  if (!done) return err(std::move(done).error());
  return InjectOutcome::applied();
}

// An entry whose root this node does not hold is refused when that root
// was: it must not hold a peer's cursor for a root that may never be taken.
// It waits for the root: a genuine copy of it, stored, lifts the refusal.
Result<std::optional<InjectOutcome>, StoreError> refused_root(PersistenceBackend& db, const Hash& root,
                                                              const char* what) {
  auto refused = db.is_refused(root);
  VELK_STORE_TRY(refused);
  if (!refused.value()) return std::optional<InjectOutcome>{};
  return std::optional<InjectOutcome>(
      InjectOutcome::refused(fmt::format("{} references refused root {}", what, root.hex()), root));
}

// An entry of a type with a log rule is placed in its history by its signed
// time; one without a usable time is refused for good.
InjectOutcome without_time() { return InjectOutcome::refused("entry without a usable time"); }

// A restore dated before the entry that deleted its document: brought
// back, then written as its log replayed from the restore on gives it
// (deleted again, as a rule).
Result<std::monostate, StoreError> restore_in_its_place(const DocumentStore& store, const TrashEntry& trashed,
                                                        const LogEntry& entry, const Bytes& uid,
                                                        std::vector<RenderOp>& ops) {
  auto back = untrash(store, trashed.grp, entry.hash, ops);
  if (!back) return err(std::move(back).error());
  auto row = store.persistence->get_document(entry.root);
  VELK_STORE_TRY(row);
  if (!row.value()) return err(StoreError(StoreError::NotFound{}));
  auto plan = store_detail::plan_merge(store, entry.root, entry.time, entry.time < 0, std::nullopt);
  if (!plan) return err(std::move(plan).error());
  auto merged = store_detail::replay_merge(store, std::move(plan).value(), {}, row.value()->luid);
  if (!merged) return err(std::move(merged).error());
  return store_detail::write_merge(store, entry.root, *row.value(), merged.value(), uid, ops);
}

}  // namespace

Result<bool, StoreError> restore_from_own_deletion(const DocumentStore& store, const TrashEntry& trashed,
                                                   const LogEntry& entry, const Document* restored, bool deletes,
                                                   const Bytes& uid, std::vector<RenderOp>& ops) {
  auto deletion = store.persistence->get_log_entry(trashed.grp);
  VELK_STORE_TRY(deletion);
  if (!deletion.value() || deletion.value()->root != entry.root) return false;
  if (deletes) return true;
  if (!merge_order_less(*deletion.value(), entry)) {
    auto placed = restore_in_its_place(store, trashed, entry, uid, ops);
    if (!placed) return err(std::move(placed).error());
    return true;
  }
  auto back = untrash(store, trashed.grp, entry.hash, ops, restored);
  if (!back) return err(std::move(back).error());
  return true;
}

namespace {

// None: the document is live and the restore changes it beside restoring
// it, which is an edit of it (taken by the caller as one).
Result<std::optional<InjectOutcome>, StoreError> apply_restore(const DocumentStore& store, const Hash& hash,
                                                               const Document& envelope, const SyncItem& item,
                                                               std::uint64_t received_at, const Prepared& p,
                                                               std::vector<RenderOp>& ops) {
  using Taken = std::optional<InjectOutcome>;
  auto& db = *store.persistence;
  auto row = db.get_document(p.root);
  VELK_STORE_TRY(row);
  auto trashed = db.get_trash(p.root);
  VELK_STORE_TRY(trashed);
  const Document* base = row.value() ? &row.value()->doc
                         : trashed.value() ? &trashed.value()->doc
                                           : nullptr;
  if (!base) {
    auto refused = refused_root(db, p.root, "restore");
    if (!refused) return err(std::move(refused).error());
    if (*refused) return Taken(std::move(*refused.value()));
    return Taken(InjectOutcome::rejected(fmt::format("restore references unknown root {}", p.root.hex())));
  }
  auto update = update_of(envelope);
  if (!update) return err(std::move(update).error());
  // What is written beside the restore every replay applies; so is it
  // applied here, and judged as the same edit alone would be.
  Update beside = update.value();
  beside.is_restore = false;
  if (!beside.empty() && row.value()) return Taken{};
  const auto type = base->doc_type();
  const Document before = base->with_hash(p.root);
  auto violations = validate_write(&before.value(), nullptr, base->write_settings(), p.uid,
                                   write_context(store));
  bool deletes = false;
  auto next = apply_to(*base, update.value(), &deletes);
  if (!next) return err(std::move(next).error());
  if (type) {
    auto schema_ok = store.validate_schema(*type, next->value());
    if (!schema_ok) {
      const auto* schema = schema_ok.error().as<StoreError::SchemaValidation>();
      return Taken(InjectOutcome::rejected(fmt::format("inbound restore schema validation failed: {} error(s)",
                                                       schema != nullptr ? schema->errors.size() : 1)));
    }
  }
  const Document after = next->with_hash(p.root);
  auto edited = validate_write(&before.value(), &after.value(), base->write_settings(), p.uid, write_context(store));
  violations.insert(violations.end(), edited.begin(), edited.end());
  if (!violations.empty()) {
    return Taken(InjectOutcome::rejected(fmt::format("restore validation failed: {} error(s)", violations.size())));
  }
  const LogEntry entry = log_entry(hash, envelope, p, type, item, received_at);
  VELK_STORE_TRY(db.append_log(entry));
  if (!trashed.value()) return Taken(InjectOutcome::applied());
  auto own = restore_from_own_deletion(store, *trashed.value(), entry, beside.empty() ? nullptr : &next.value(),
                                       deletes, p.uid, ops);
  if (!own) return err(std::move(own).error());
  if (!own.value()) {
    auto restored = untrash(store, *envelope.prev(), hash, ops);  // apply_envelope refuses an entry without one
    if (!restored) return err(std::move(restored).error());
  }
  return Taken(InjectOutcome::applied());
}

// Whether the entry (already logged) extends the stored head.
Result<bool, StoreError> extends_head(const DocumentStore& store, const Hash& hash,
                                      const Document& envelope, const Prepared& p,
                                      const StoredDocument& stored) {
  const auto prev = envelope.prev();
  if (!prev || !stored.prev_edit) return false;
  const Hash head = *stored.prev_edit;
  if (*prev != p.root && *prev != head) return false;
  auto head_entry = store.persistence->get_log_entry(head);
  VELK_STORE_TRY(head_entry);
  if (!head_entry.value()) return false;
  const auto head_time = static_cast<std::uint64_t>(head_entry.value()->time);
  const auto time = static_cast<std::uint64_t>(p.time);
  return time > head_time || (time == head_time && hash > head);
}

// A merge whose history is too heavy to render with its slice
// (hold_in_slice): what it wrote is taken back.
StoreError too_heavy_for_the_slice() {
  return StoreError(PersistenceError::backend("merge too heavy to render with the slice"));
}

// The hold of a merge in a slice; its rows weighed for a peer with a bound.
store_detail::HistoryHold slice_hold(const DocumentStore& store, const MergeBudget* budget) {
  store_detail::HistoryHold hold = store_detail::hold_in_slice(store);
  hold.weigh_rows = budget != nullptr && budget->room;
  return hold;
}

// Whether a merge in a slice may take its peer past the bound, with the
// slice's merges before it; if not, it counts among them.
bool past_the_room(MergeBudget* budget, const store_detail::MergedHistory& merged) {
  if (budget == nullptr || !budget->room) return false;
  const std::uint64_t grows = store_detail::grows_at_most(merged);
  if (budget->weighed + grows > budget->room()) return true;
  budget->weighed += grows;
  return false;
}

// Rebuilds a root whose genesis's type has a log rule from its whole log
// (or takes `replayed`, rebuilt already), writes what it gives and renders
// the root in full.
Result<InjectOutcome, StoreError> merge(const DocumentStore& store, const Prepared& p, std::vector<RenderOp>& renders,
                                        std::optional<ReplayedState> replayed = std::nullopt);

}  // namespace

bool merge_order_less(const LogEntry& a, const LogEntry& b) {
  if (a.prev.has_value() != b.prev.has_value()) return !a.prev.has_value();
  const auto ta = static_cast<std::uint64_t>(a.time);
  const auto tb = static_cast<std::uint64_t>(b.time);
  if (ta != tb) return ta < tb;
  return a.hash < b.hash;
}

Result<ReplayedState, StoreError> replay_root(const DocumentStore& store, const Hash& root) {
  auto replay = store_detail::LogReplay::of_stored(store, root);
  if (!replay) return err(std::move(replay).error());
  auto replayed = replay->to_end();
  if (!replayed) return err(std::move(replayed).error());
  return replay->state();
}

namespace {

// An entry merged into the history renders the root as its log gives it in
// merge order, whatever order its entries arrived in: the same rows on every
// device and after any render in full.
Result<std::monostate, StoreError> render_merged(const DocumentStore& store, const Hash& root,
                                                 std::vector<RenderOp>& renders,
                                                 const JudgedLog* judged = nullptr) {
  std::erase_if(renders, [&](const RenderOp& op) { return root_of(op) == root; });
  auto again = render_in_full_ops(store, root, judged);
  if (!again) return err(std::move(again).error());
  for (auto& op : again.value()) renders.push_back(std::move(op));
  return std::monostate{};
}

// Takes `trash` (its row) and the rows of its trash group below it out of
// the trash: an ancestor's deletion took them there, and its root, as its
// log replays now, is no longer below a trashed document. Each of the
// others renders as render_back_in_full says; the caller writes `trash`'s
// root from its replay.
Result<std::monostate, StoreError> leave_group(const DocumentStore& store, const TrashEntry& trash,
                                               std::vector<RenderOp>& renders) {
  auto& db = *store.persistence;
  auto group = db.trash_group(trash.grp);
  VELK_STORE_TRY(group);
  std::set<Hash> below{trash.root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const TrashEntry& row : group.value()) {
      const auto parent = row.doc.parent();
      if (parent && below.contains(*parent) && below.insert(row.root).second) grew = true;
    }
  }
  for (const TrashEntry& row : group.value()) {
    if (!below.contains(row.root)) continue;
    VELK_STORE_TRY(db.put_document(row.root, StoredDocument{row.doc, row.luid, row.prev_edit}));
    VELK_STORE_TRY(db.delete_trash(row.root));
    if (row.root != trash.root) render_back_in_full(store, row, renders);
  }
  return std::monostate{};
}

// A root whose genesis's type has a log rule holds what its whole log
// replays to, whatever its rows held: its own deletion that no longer counts
// brings it back out of the trash, and one that counts puts it there; an
// ancestor's deletion keeps it there only while it is below that ancestor.
Result<InjectOutcome, StoreError> write_replayed(const DocumentStore& store, const Prepared& p,
                                                 const ReplayedState& replayed, std::vector<RenderOp>& renders) {
  auto& db = *store.persistence;
  auto row = db.get_document(p.root);
  VELK_STORE_TRY(row);
  if (!row.value()) {
    auto trashed = db.get_trash(p.root);
    VELK_STORE_TRY(trashed);
    if (!trashed.value()) return InjectOutcome::applied();
    TrashEntry trash = std::move(*trashed.value());
    auto deletion = db.get_log_entry(trash.grp);
    VELK_STORE_TRY(deletion);
    const bool own_deletion = deletion.value() && deletion.value()->root == p.root;
    bool below_trashed = false;
    if (const auto parent = replayed.state.parent(); parent && !own_deletion) {
      auto parent_trashed = db.get_trash(*parent);
      VELK_STORE_TRY(parent_trashed);
      below_trashed = parent_trashed.value().has_value();
    }
    if (replayed.deleted || below_trashed) {
      // It stays in the trash, holding what its log gives, for a restore
      // (its own, or its ancestor's) to bring back.
      if (trash.doc != replayed.state || trash.prev_edit != replayed.last_hash) {
        trash.doc = replayed.state;
        trash.doc_type = replayed.state.doc_type();
        trash.prev_edit = replayed.last_hash;
        VELK_STORE_TRY(db.put_trash(std::move(trash)));
      }
      return InjectOutcome::applied();
    }
    if (own_deletion) {
      auto back = untrash(store, trash.grp, replayed.last_hash, renders);
      if (!back) return err(std::move(back).error());
    } else {
      auto left = leave_group(store, trash, renders);
      if (!left) return err(std::move(left).error());
    }
    row = db.get_document(p.root);
    VELK_STORE_TRY(row);
    if (!row.value()) return err(StoreError(StoreError::NotFound{}));
  }
  if (replayed.deleted) {
    // The trash keeps what the log gives before its deletion, not the row:
    // entries that came with the deletion may count before it.
    VELK_STORE_TRY(db.put_document(p.root, StoredDocument{replayed.state, row.value()->luid, replayed.last_hash}));
    return write_deletion(store, p, replayed.last_hash, replayed.last_time, renders);
  }
  const StoredDocument stored = std::move(*row.value());
  const auto type = stored.doc.doc_type();
  if (!type) return err(StoreError(StoreError::MissingField{"_type"}));
  return write_live(store, p, *type, stored, replayed.state, replayed.last_hash, replayed.last_time, renders);
}

Result<InjectOutcome, StoreError> merge(const DocumentStore& store, const Prepared& p, std::vector<RenderOp>& renders,
                                        std::optional<ReplayedState> replayed) {
  if (!replayed) {
    auto rebuilt = replay_root(store, p.root);
    if (!rebuilt) return err(std::move(rebuilt).error());
    replayed = std::move(rebuilt).value();
  }
  auto merged = write_replayed(store, p, *replayed, renders);
  if (!merged) return merged;
  auto rendered = render_merged(store, p.root, renders);
  if (!rendered) return err(std::move(rendered).error());
  return merged;
}

// An entry of a ruled root taken as the log's last: one that sorts after
// every entry logged, that the store's checks take on the row (what the
// whole log replays to: no merge of the root waits in the slice) and that
// the rule, from its answer for the log as it stands (`known`), says counts
// there and leaves every entry before it as it counts. A replay of the
// whole log would then end in the row with the entry applied and render the
// rows it renders now, and nothing more: it is written and rendered as an
// entry that extends a card's head is, in the turn, in proportion to what
// it changes. What the slower way gave holds: the entry and the row commit
// together in the store's transaction and its render goes out after the
// commit, in commit order; a failed render leaves rendered.db as it was and
// the root marked for a render in full; what the files grow is charged to
// the entry's peer as for any entry. None when anything else holds (a
// removal, a deletion or a restore (restored_as_last), an entry dated
// before the last, a root in the trash): the whole log decides.
Result<std::optional<InjectOutcome>, StoreError> taken_as_last(const DocumentStore& store, const Hash& hash,
                                                               const Document& envelope, const LogEntry& entry,
                                                               const Update& update, const Prepared& p,
                                                               const LogRule& rule, const RememberedLog& known,
                                                               std::vector<RenderOp>& renders,
                                                               const DeferredMerges* deferred) {
  using Taken = std::optional<InjectOutcome>;
  if (update.is_delete || update.is_restore || p.time < 0) return Taken{};
  if (deferred && deferred->roots.contains(p.root)) return Taken{};
  auto& db = *store.persistence;
  auto after_it = db.count_log_after(p.root, LogPlace{p.time, hash}, 1);
  VELK_STORE_TRY(after_it);
  if (after_it->entries != 0 || after_it->late) return Taken{};
  auto row = db.get_document(p.root);
  VELK_STORE_TRY(row);
  if (!row.value()) return Taken{};
  const StoredDocument stored = std::move(*row.value());
  const auto type = stored.doc.doc_type();
  if (!type) return Taken{};
  bool tombstone = false;
  auto next = apply_to(stored.doc, update, &tombstone);
  if (!next || tombstone) return Taken{};
  auto verdict = store_detail::judge_change(store, p.root, stored.doc, &next.value(), false,
                                            envelope.uid().value_or(Bytes{}));
  if (!verdict) return err(std::move(verdict).error());
  if (verdict.value()) return Taken{};
  auto with_it = known.with_last(PlacedEntry{entry, envelope, update, stored.doc, &next.value()});
  if (!with_it) return Taken{};
  VELK_STORE_TRY(db.append_log(entry));
  auto logged = db.log_version(p.root);
  VELK_STORE_TRY(logged);
  if (logged.value()) rule.remember(p.root, *logged.value(), std::move(with_it));
  auto written = write_live(store, p, *type, stored, next.value(), hash, p.time, renders);
  if (!written) return err(std::move(written).error());
  return Taken(std::move(written).value());
}

// A restore of a ruled root that its own deletion put in the trash, taken
// as the log's last as taken_as_last takes an edit: it sorts after every
// entry logged, the store's checks take it on the state the trash holds
// (what the whole log replays to: every write of a ruled root in the trash
// keeps it so, write_replayed) and the rule, from its answer for the log as
// it stands, says it counts there and leaves every entry before it as it
// counts. A replay of the whole log would then bring the root back as that
// state with the restore applied, and a render in full would add to the
// rows rendered now only those of the restore: the row, with the
// document's own time, and its items current again. So it is written as a
// restore of a root without a rule is (untrash), the cascade's rows coming
// back with it, in proportion to what it changes: neither the log nor the
// history it renders is read, where the slower way (rewrite_ruled_root)
// read the whole log twice and rendered the whole history in one
// transaction. What that way gave holds: the entry, the rows out of the
// trash and their render commit in one turn, as one entry of the slice,
// whose render goes out after the commit in commit order; a failed render
// leaves rendered.db as it was and the roots marked for a render in full,
// as a crash between the commit and the render does (the mark is the
// slice's, repaired at start); what the files grow is charged to the
// entry's peer as for any entry; a failure stores nothing of the entry and
// leaves the root in the trash. None when anything else holds (a restore
// that deletes too, or dated before an entry logged, a root live or in the
// trash by an ancestor's deletion): the whole log decides.
Result<std::optional<InjectOutcome>, StoreError> restored_as_last(const DocumentStore& store, const Hash& hash,
                                                                  const Document& envelope, const LogEntry& entry,
                                                                  const Update& update, const Prepared& p,
                                                                  const LogRule& rule, const RememberedLog& known,
                                                                  std::vector<RenderOp>& renders) {
  using Taken = std::optional<InjectOutcome>;
  if (p.time < 0) return Taken{};
  auto& db = *store.persistence;
  auto after_it = db.count_log_after(p.root, LogPlace{p.time, hash}, 1);
  VELK_STORE_TRY(after_it);
  if (after_it->entries != 0 || after_it->late) return Taken{};
  auto trashed = db.get_trash(p.root);
  VELK_STORE_TRY(trashed);
  if (!trashed.value()) return Taken{};
  const TrashEntry trash = std::move(*trashed.value());
  auto deletion = db.get_log_entry(trash.grp);
  VELK_STORE_TRY(deletion);
  if (!deletion.value() || deletion.value()->root != p.root) return Taken{};
  bool deletes = false;
  auto next = apply_to(trash.doc, update, &deletes);
  if (!next || deletes || !next->doc_type()) return Taken{};
  auto verdict = store_detail::judge_change(store, p.root, trash.doc, &next.value(), true,
                                            envelope.uid().value_or(Bytes{}));
  if (!verdict) return err(std::move(verdict).error());
  if (verdict.value()) return Taken{};
  auto with_it = known.with_last(PlacedEntry{entry, envelope, update, trash.doc, &next.value()});
  if (!with_it) return Taken{};
  VELK_STORE_TRY(db.append_log(entry));
  auto logged = db.log_version(p.root);
  VELK_STORE_TRY(logged);
  if (logged.value()) rule.remember(p.root, *logged.value(), std::move(with_it));
  auto back = untrash(store, trash.grp, hash, renders, &next.value());
  if (!back) return err(std::move(back).error());
  return Taken(InjectOutcome::applied());
}

// An entry of a root whose genesis's type has a log rule (the identity
// document). What its rows hold decides nothing, and neither does the
// state just before it in merge order: whether it counts is for the rule to
// say over the whole log, and that answer may change as other entries come.
// So every entry that is well formed and not ruled out by its content alone
// is logged, whether the root is live or in the trash, and the root written
// as its whole log, replayed, gives: every device that holds the same
// entries ends the same, in whatever order they came; one the rule vouches
// for as the log's last is written as that replay would end it
// (taken_as_last). In a slice (`deferred`), the root is written once when
// the slice merges; a live root whose log is longer than a slice replays
// leaves the slice for a run (`budget`), which logs the entry for its merge
// beside the turn (`run`, merge_run.h).
Result<InjectOutcome, StoreError> apply_ruled(const DocumentStore& store, const Hash& hash, const Document& envelope,
                                              const SyncItem& item, std::uint64_t received_at, const Prepared& p,
                                              const std::string& genesis_type, std::vector<RenderOp>& renders,
                                              DeferredMerges* deferred, MergeBudget* budget, MergeRun* run) {
  if (!store_detail::usable_time(envelope.time())) return without_time();
  const cbor::Value* raw = envelope.get("update");
  if (raw == nullptr || !parse_update(*raw)) return InjectOutcome::refused("entry without a readable update");
  // Every entry of the root carries its genesis's type, whatever an edit
  // made of the row's: its entries sync as that type's.
  const LogEntry entry = log_entry(hash, envelope, p, genesis_type, item, received_at);
  const auto rule = store.log_rule(genesis_type);
  if (auto why = rule->never_counts(entry)) return InjectOutcome::refused(std::move(*why));
  // One the rule can tell counts nowhere and changes nothing (a removed
  // device's entry after its removal, say) is logged without reading and
  // replaying the whole log: a flood of them costs each its own write.
  auto version = store.persistence->log_version(p.root);
  VELK_STORE_TRY(version);
  const auto known = version.value() ? rule->remembered(p.root, *version.value()) : nullptr;
  if (auto with_it = known ? known->with_inert(entry) : nullptr) {
    VELK_STORE_TRY(store.persistence->append_log(entry));
    auto logged = store.persistence->log_version(p.root);
    VELK_STORE_TRY(logged);
    if (logged.value()) rule->remember(p.root, *logged.value(), std::move(with_it));
    return InjectOutcome::applied();
  }
  const Update update = parse_update(*raw).value();
  // In a run every entry waits for the run's merge: the row does not hold
  // what the run's entries before it make, so none is taken as the last.
  if (run) {
    auto row = store_detail::ruled_row(store, p.root);
    if (!row) return err(std::move(row).error());
    if (row.value()) {
      if (run->fails) return err(*run->fails);
      VELK_STORE_TRY(store.persistence->append_log(entry));
      if (!run->row) run->row = std::move(*row.value());
      run->logged.push_back(entry);
      run->uid = p.uid;
      return InjectOutcome::applied();
    }
  }
  if (known && !run) {
    auto last = update.is_restore
                    ? restored_as_last(store, hash, envelope, entry, update, p, *rule, *known, renders)
                    : taken_as_last(store, hash, envelope, entry, update, p, *rule, *known, renders, deferred);
    if (!last) return err(std::move(last).error());
    if (last.value()) return std::move(*last.value());
  }
  // A root whose log is longer than a slice may replay leaves the slice for
  // a run, which judges and replays it beside the store's turn
  // (merge_run.h); one the run deletes, restores or finds in the trash is
  // written in its turn as the whole log gives it.
  if (budget != nullptr && !run && !(deferred != nullptr && deferred->roots.contains(p.root))) {
    auto beside = store_detail::judged_beside_the_turn(store, p.root);
    if (!beside) return err(std::move(beside).error());
    if (beside.value()) {
      budget->too_long = p.root;
      return InjectOutcome::rejected("merge too long for the slice");
    }
  }
  VELK_STORE_TRY(store.persistence->append_log(entry));
  // A deletion or a restore is written at once: what follows it in the
  // reply must find the root as it leaves it.
  auto written = rewrite_ruled_root(store, p.root, p.uid, renders,
                                    update.is_delete || update.is_restore ? nullptr : deferred);
  if (!written) return err(std::move(written).error());
  return InjectOutcome::applied();
}

}  // namespace

Result<std::monostate, StoreError> rewrite_ruled_root(const DocumentStore& store, const Hash& root, const Bytes& uid,
                                                      std::vector<RenderOp>& renders, DeferredMerges* deferred) {
  if (deferred) {
    auto row = store.persistence->get_document(root);
    VELK_STORE_TRY(row);
    if (row.value()) {
      auto& merge = deferred->roots.try_emplace(root, DeferredMerges::Merge{*row.value(), {}, row.value()->doc}).first->second;
      merge.uid = uid;
      return std::monostate{};
    }
  }
  auto replayed = replay_root(store, root);
  if (!replayed) return err(std::move(replayed).error());
  return write_from_log(store, root, uid, replayed.value(), renders);
}

Result<std::monostate, StoreError> write_from_log(const DocumentStore& store, const Hash& root, const Bytes& uid,
                                                  const ReplayedState& replayed, std::vector<RenderOp>& renders,
                                                  const JudgedLog* judged) {
  const Prepared p{root, replayed.last_time, uid};
  auto written = write_replayed(store, p, replayed, renders);
  if (!written) return err(std::move(written).error());
  return render_merged(store, root, renders, judged);
}

Result<std::monostate, StoreError> write_from_log_unrendered(const DocumentStore& store, const Hash& root,
                                                             const Bytes& uid, const ReplayedState& replayed,
                                                             std::vector<RenderOp>& renders) {
  const Prepared p{root, replayed.last_time, uid};
  auto written = write_replayed(store, p, replayed, renders);
  if (!written) return err(std::move(written).error());
  std::erase_if(renders, [&](const RenderOp& op) { return root_of(op) == root; });
  return std::monostate{};
}

Result<InjectOutcome, StoreError> apply_envelope(const DocumentStore& store, const Hash& hash,
                                                 const Document& envelope, const SyncItem& item,
                                                 std::uint64_t received_at, [[maybe_unused]] const Bytes& luid,
                                                 std::vector<RenderOp>& renders, DeferredMerges* deferred,
                                                 MergeBudget* budget) {
  if (!envelope.prev()) return InjectOutcome::refused(store_detail::kUnusablePrev);
  MergeRun* run = budget && budget->run && envelope.root().value_or(*envelope.prev()) == budget->run->root
                      ? budget->run
                      : nullptr;
  if (run) received_at = run->received_at;
  Prepared p;
  p.root = envelope.root().value_or(*envelope.prev());
  p.time = static_cast<std::int64_t>(envelope.time().value_or(received_at));
  if (auto uid = envelope.uid(); uid && !uid->empty()) p.uid = *uid;

  auto genesis = store_detail::genesis_type(store, p.root);
  if (!genesis) return err(std::move(genesis).error());
  if (genesis.value() && store.log_rule(*genesis.value())) {
    return apply_ruled(store, hash, envelope, item, received_at, p, *genesis.value(), renders, deferred, budget, run);
  }

  if (const cbor::Value* raw = envelope.get("update")) {
    auto parsed = parse_update(*raw);
    if (parsed && parsed->is_restore) {
      auto restored = apply_restore(store, hash, envelope, item, received_at, p, renders);
      if (!restored) return err(std::move(restored).error());
      if (restored.value()) return std::move(*restored.value());
    }
  }

  auto& db = *store.persistence;
  auto row = db.get_document(p.root);
  VELK_STORE_TRY(row);
  if (!row.value()) {
    auto refused = refused_root(db, p.root, "edit");
    if (!refused) return err(std::move(refused).error());
    if (*refused) return std::move(*refused.value());
    return InjectOutcome::rejected(fmt::format("edit references unknown root {}", p.root.hex()));
  }
  const StoredDocument stored = std::move(*row.value());
  const auto type = stored.doc.doc_type();
  if (!type) return err(StoreError(StoreError::MissingField{"_type"}));
  // A root whose merge waits is checked against the state its waiting
  // entries make, taken in the order they came: the row still holds the
  // state from before them.
  DeferredMerges::Merge* waiting = nullptr;
  if (deferred) {
    if (auto it = deferred->roots.find(p.root); it != deferred->roots.end()) waiting = &it->second;
  }
  if (run && !run->row) run->row = stored;
  const Document& current = run && run->working ? *run->working : waiting ? waiting->working : stored.doc;

  auto update = update_of(envelope);
  if (!update) return err(std::move(update).error());
  bool tombstone = false;
  auto next = apply_to(current, update.value(), &tombstone);
  if (!next) return err(std::move(next).error());
  if (!tombstone) {
    auto schema_ok = store.validate_schema(*type, next->value());
    if (!schema_ok) {
      if (auto* schema = schema_ok.error().as<StoreError::SchemaValidation>()) {
        return InjectOutcome::rejected(fmt::format(
            "inbound edit schema validation failed: {} error(s)", schema->errors.size()));
      }
      // A check that could not run proves nothing: the entry is not taken.
      return InjectOutcome::rejected(
          fmt::format("inbound edit schema check failed: {}", schema_ok.error().display()));
    }
  }
  {
    const Document before = current.with_hash(p.root);
    std::optional<Document> after;
    if (!tombstone) after = next->with_hash(p.root);
    auto violations = validate_write(&before.value(), after ? &after->value() : nullptr,
                                     current.write_settings(), p.uid, write_context(store));
    // A restore is judged as a deletion too, whatever it changes beside.
    if (update->is_restore && after) {
      auto as_deletion = validate_write(&before.value(), nullptr, current.write_settings(), p.uid, write_context(store));
      violations.insert(violations.end(), as_deletion.begin(), as_deletion.end());
    }
    if (!violations.empty()) {
      return InjectOutcome::rejected(
          fmt::format("edit validation failed: {} error(s)", violations.size()));
    }
  }

  const LogEntry entry = log_entry(hash, envelope, p, type, item, received_at);
  if (run) {
    if (run->fails) return err(*run->fails);
    VELK_STORE_TRY(db.append_log(entry));
    run->logged.push_back(entry);
    run->uid = p.uid;
    if (!tombstone) run->working = std::move(next).value();
    return InjectOutcome::applied();
  }
  bool extends = false;
  if (!waiting) {
    auto fast = extends_head(store, hash, envelope, p, stored);
    if (!fast) return err(std::move(fast).error());
    extends = fast.value();
  }
  std::optional<store_detail::MergePlan> plan;
  const std::int64_t from = waiting && unsigned_time(waiting->from) < unsigned_time(p.time) ? waiting->from : p.time;
  const bool late = (waiting && waiting->late) || p.time < 0;
  std::size_t replays = 0;
  if (!extends) {
    if (waiting && from == waiting->from && late == waiting->late) {
      replays = waiting->planned + 1;  // the same start, one entry more
    } else {
      // Planned before the entry is logged: a merge too long for the slice
      // leaves the entry to a run, untaken.
      auto planned = store_detail::plan_merge(store, p.root, from, late,
                                                  budget ? std::optional(store.merges.in_turn) : std::nullopt);
      if (!planned) return err(std::move(planned).error());
      plan = std::move(planned).value();
      replays = plan->entries;
    }
    if (budget) {
      const std::size_t others = budget->replays - (waiting ? waiting->planned : 0);
      if (others + replays > store.merges.in_turn) {
        budget->too_long = p.root;
        return InjectOutcome::rejected("merge too long for the slice");
      }
      budget->replays = others + replays;
    }
  }
  VELK_STORE_TRY(db.append_log(entry));

  if (extends) {
    if (tombstone) return write_deletion(store, p, hash, p.time, renders);
    return write_live(store, p, *type, stored, next.value(), hash, p.time, renders);
  }
  // A deletion is merged at once: what follows it in the reply must find
  // the document gone, as it would taken alone.
  if (deferred && !tombstone) {
    auto& merge = deferred->roots.try_emplace(p.root, DeferredMerges::Merge{stored, {}, {}}).first->second;
    merge.uid = p.uid;
    merge.working = std::move(next).value();
    merge.from = from;
    merge.late = late;
    merge.planned = replays;
    return InjectOutcome::applied();
  }
  if (!plan) {
    auto planned = store_detail::plan_merge(store, p.root, from, late, std::nullopt);
    if (!planned) return err(std::move(planned).error());
    plan = std::move(planned).value();
  }
  auto merged = store_detail::replay_merge(store, std::move(*plan), {}, stored.luid,
                                           budget ? slice_hold(store, budget) : store_detail::HistoryHold{});
  if (!merged) return err(std::move(merged).error());
  if (!merged->held || past_the_room(budget, merged.value())) {
    // Too heavy to render with the slice, or to weigh only here: the entry
    // is taken back, and the slice ends before it for a run to take it.
    assert(budget != nullptr);
    budget->too_long = p.root;
    return err(too_heavy_for_the_slice());
  }
  auto written = store_detail::write_merge(store, p.root, stored, merged.value(), p.uid, renders);
  if (!written) return err(std::move(written).error());
  return InjectOutcome::applied();
}

Result<std::monostate, StoreError> merge_deferred(const DocumentStore& store, DeferredMerges& deferred,
                                                  std::vector<RootRenders>& renders) {
  std::map<Hash, DeferredMerges::Merge> roots;
  roots.swap(deferred.roots);
  std::vector<Prepared> deletions;
  std::vector<std::tuple<const Hash*, const DeferredMerges::Merge*, store_detail::MergedHistory>> ordinary_deletions;
  for (const auto& [root, waiting] : roots) {
    const Prepared p{root, 0, waiting.uid};
    auto rule = store_detail::root_log_rule(store, root);
    if (!rule) return err(std::move(rule).error());
    if (!rule.value()) {
      auto plan = store_detail::plan_merge(store, root, waiting.from, waiting.late, std::nullopt);
      if (!plan) return err(std::move(plan).error());
      auto merged = store_detail::replay_merge(store, std::move(plan).value(), {}, waiting.before.luid,
                                               slice_hold(store, deferred.budget));
      if (!merged) return err(std::move(merged).error());
      // The slice fails, and is taken again merging at once, where such a
      // merge leaves the slice for a run.
      if (!merged->held || past_the_room(deferred.budget, merged.value())) return err(too_heavy_for_the_slice());
      if (merged->replayed.deleted) {
        ordinary_deletions.emplace_back(&root, &waiting, std::move(merged).value());
        continue;
      }
      RootRenders list{root, {}};
      auto written = store_detail::write_merge(store, root, waiting.before, merged.value(), waiting.uid, list.ops);
      if (!written) return err(std::move(written).error());
      renders.push_back(std::move(list));
      continue;
    }
    auto replayed = replay_root(store, root);
    if (!replayed) return err(std::move(replayed).error());
    if (replayed->deleted) {
      deletions.push_back(p);
      continue;
    }
    RootRenders list{root, {}};
    auto written = merge(store, p, list.ops, std::move(replayed).value());
    if (!written) return err(std::move(written).error());
    renders.push_back(std::move(list));
  }
  for (const auto& [root, waiting, merged] : ordinary_deletions) {
    RootRenders list{*root, {}};
    auto written = store_detail::write_merge(store, *root, waiting->before, merged, waiting->uid, list.ops);
    if (!written) return err(std::move(written).error());
    renders.push_back(std::move(list));
  }
  for (const Prepared& p : deletions) {
    RootRenders list{p.root, {}};
    auto written = merge(store, p, list.ops);
    if (!written) return err(std::move(written).error());
    renders.push_back(std::move(list));
  }
  return std::monostate{};
}

}  // namespace velk::document
