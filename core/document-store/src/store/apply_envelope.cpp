#include "velk/document/store_ops/apply_envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/editing/validator.h"
#include "velk/document/store_ops/render_in_full.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document {

namespace {

using store_detail::write_context;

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

Result<InjectOutcome, StoreError> apply_restore(const DocumentStore& store, const Hash& hash,
                                                const Document& envelope, const SyncItem& item,
                                                std::uint64_t received_at, const Prepared& p,
                                                std::vector<RenderOp>& ops) {
  const Hash tombstone = *envelope.prev();  // apply_envelope refuses an entry without one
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
    if (*refused) return std::move(*refused.value());
    return InjectOutcome::rejected(fmt::format("restore references unknown root {}", p.root.hex()));
  }
  const auto type = base->doc_type();
  if (type && store.log_rule(*type) && !store_detail::usable_time(envelope.time())) return without_time();
  const Document before = base->with_hash(p.root);
  auto violations = validate_write(&before.value(), nullptr, base->write_settings(), p.uid,
                                   write_context(store));
  if (!violations.empty()) {
    return InjectOutcome::rejected(
        fmt::format("restore validation failed: {} error(s)", violations.size()));
  }
  VELK_STORE_TRY(db.append_log(log_entry(hash, envelope, p, type, item, received_at)));
  if (type && store.log_rule(*type)) {
    // The rule may pass over the restore, or place it before the deletion:
    // the document comes back only when its history, replayed, says so.
    auto replayed = replay_root(store, p.root);
    if (!replayed) return err(std::move(replayed).error());
    if (replayed->deleted) return InjectOutcome::applied();
  }
  if (trashed.value()) {
    auto restored = untrash(store, tombstone, hash, ops);
    if (!restored) return err(std::move(restored).error());
  }
  return InjectOutcome::applied();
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

// Rebuilds the root from its whole log (or takes `replayed`, rebuilt
// already) and writes what it gives over `stored`, the row it had.
Result<InjectOutcome, StoreError> merge(const DocumentStore& store, const Prepared& p,
                                        const StoredDocument& stored, std::vector<RenderOp>& renders,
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
  auto log = store.persistence->log_for_root(root);
  VELK_STORE_TRY(log);
  auto& entries = log.value();
  if (entries.empty()) return err(StoreError(StoreError::NotFound{}));
  std::sort(entries.begin(), entries.end(), merge_order_less);
  std::set<Hash> passed_over;
  if (entries.front().doc_type) {
    if (auto rule = store.log_rule(*entries.front().doc_type)) passed_over = rule->passed_over(entries);
  }

  auto first = Document::from_cbor(entries.front().cbor);
  VELK_STORE_TRY(first);
  ReplayedState result{std::move(first).value(), false, entries.front().hash,
                       entries.front().time};
  for (auto it = entries.begin() + 1; it != entries.end(); ++it) {
    if (passed_over.contains(it->hash)) continue;
    auto envelope = Document::from_cbor(it->cbor);
    VELK_STORE_TRY(envelope);
    auto update = update_of(envelope.value());
    if (!update) return err(std::move(update).error());
    bool tombstone = false;
    auto next = apply_to(result.state, update.value(), &tombstone);
    if (!next) return err(std::move(next).error());
    if (tombstone) {
      result.deleted = true;
    } else {
      result.state = std::move(next).value();
      if (update->is_restore) result.deleted = false;
    }
    result.last_hash = it->hash;
    result.last_time = it->time;
  }
  return result;
}

namespace {

Result<InjectOutcome, StoreError> merge(const DocumentStore& store, const Prepared& p,
                                        const StoredDocument& stored, std::vector<RenderOp>& renders,
                                        std::optional<ReplayedState> replayed) {
  if (!replayed) {
    auto rebuilt = replay_root(store, p.root);
    if (!rebuilt) return err(std::move(rebuilt).error());
    replayed = std::move(rebuilt).value();
  }
  Result<InjectOutcome, StoreError> merged = InjectOutcome::applied();
  if (replayed->deleted) {
    merged = write_deletion(store, p, replayed->last_hash, replayed->last_time, renders);
  } else {
    const auto type = stored.doc.doc_type();
    if (!type) return err(StoreError(StoreError::MissingField{"_type"}));
    merged = write_live(store, p, *type, stored, replayed->state, replayed->last_hash, replayed->last_time, renders);
  }
  if (!merged) return merged;
  // An entry merged into the history renders the root as its log gives it
  // in merge order, whatever order its entries arrived in: the same rows on
  // every device and after any render in full.
  std::erase_if(renders, [&](const RenderOp& op) { return root_of(op) == p.root; });
  auto again = render_in_full_ops(store, p.root);
  if (!again) return err(std::move(again).error());
  for (auto& op : again.value()) renders.push_back(std::move(op));
  return merged;
}

}  // namespace

Result<InjectOutcome, StoreError> apply_envelope(const DocumentStore& store, const Hash& hash,
                                                 const Document& envelope, const SyncItem& item,
                                                 std::uint64_t received_at, [[maybe_unused]] const Bytes& luid,
                                                 std::vector<RenderOp>& renders, DeferredMerges* deferred) {
  if (!envelope.prev()) return InjectOutcome::refused(store_detail::kUnusablePrev);
  Prepared p;
  p.root = envelope.root().value_or(*envelope.prev());
  p.time = static_cast<std::int64_t>(envelope.time().value_or(received_at));
  if (auto uid = envelope.uid(); uid && !uid->empty()) p.uid = *uid;

  if (const cbor::Value* raw = envelope.get("update")) {
    auto parsed = parse_update(*raw);
    if (parsed && parsed->is_restore) {
      return apply_restore(store, hash, envelope, item, received_at, p, renders);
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
  const Document& current = waiting ? waiting->working : stored.doc;
  if (store.log_rule(*type) && !store_detail::usable_time(envelope.time())) return without_time();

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
    if (!violations.empty()) {
      return InjectOutcome::rejected(
          fmt::format("edit validation failed: {} error(s)", violations.size()));
    }
  }

  VELK_STORE_TRY(db.append_log(log_entry(hash, envelope, p, type, item, received_at)));

  if (!waiting) {
    // A type with a log rule is replayed every time: the rule may pass over
    // this entry, or one it sorts after.
    auto fast = store.log_rule(*type) ? Result<bool, StoreError>(false)
                                      : extends_head(store, hash, envelope, p, stored);
    if (!fast) return err(std::move(fast).error());
    if (fast.value()) {
      if (tombstone) return write_deletion(store, p, hash, p.time, renders);
      return write_live(store, p, *type, stored, next.value(), hash, p.time, renders);
    }
  }
  // A deletion is merged at once: what follows it in the reply must find
  // the document gone, as it would taken alone.
  if (deferred && !tombstone) {
    auto& merge = deferred->roots.try_emplace(p.root, DeferredMerges::Merge{stored, {}, {}}).first->second;
    merge.uid = p.uid;
    merge.working = std::move(next).value();
    return InjectOutcome::applied();
  }
  return merge(store, p, stored, renders);
}

Result<std::monostate, StoreError> merge_deferred(const DocumentStore& store, DeferredMerges& deferred,
                                                  std::vector<RootRenders>& renders) {
  std::map<Hash, DeferredMerges::Merge> roots;
  roots.swap(deferred.roots);
  std::vector<std::pair<Prepared, const StoredDocument*>> deletions;
  for (const auto& [root, waiting] : roots) {
    const Prepared p{root, 0, waiting.uid};
    auto replayed = replay_root(store, root);
    if (!replayed) return err(std::move(replayed).error());
    if (replayed->deleted) {
      deletions.emplace_back(p, &waiting.before);
      continue;
    }
    RootRenders list{root, {}};
    auto written = merge(store, p, waiting.before, list.ops, std::move(replayed).value());
    if (!written) return err(std::move(written).error());
    renders.push_back(std::move(list));
  }
  for (const auto& [p, before] : deletions) {
    RootRenders list{p.root, {}};
    auto written = merge(store, p, *before, list.ops);
    if (!written) return err(std::move(written).error());
    renders.push_back(std::move(list));
  }
  return std::monostate{};
}

}  // namespace velk::document
