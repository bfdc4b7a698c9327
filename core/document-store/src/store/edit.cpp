#include "velk/document/store_ops/edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "../editing/value_debug.h"
#include "log_replay.h"
#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/positional.h"
#include "velk/document/editing/validator.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/entry_allowed.h"
#include "velk/document/store_ops/render_handover.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document {

namespace {

using store_detail::hash_value;
using store_detail::write_context;

// What the store's checks of an entry read of the state before it, beside
// who writes: its write rules, its parent and its type.
constexpr const char* kCheckedKeys[] = {"write", "parent", "_type"};

Result<Hash, StoreError> target_hash(const EditFilter& filter) {
  for (const auto& p : filter) {
    if (p.kind != FilterPredicate::Kind::Eq || p.path != "hash") continue;
    if (p.value.is_bytes()) {
      if (auto h = Hash::from_bytes(p.value.as_bytes())) return *h;
    }
    return err(StoreError(FilterError::invalid(
        fmt::format("edit filter 'hash' must be 32 bytes, got {}", value_debug(p.value)))));
  }
  return err(StoreError(FilterError::invalid("edit filter must contain a 'hash' predicate")));
}

// The log entry of an envelope: hashed and, when the store signs, signed.
// The signer waits on the core, so this runs before ds.db is taken.
Result<LogEntry, StoreError> signed_entry(const DocumentStore& store, Document envelope,
                                          const Hash& root, const Hash& prev,
                                          const std::optional<std::string>& doc_type,
                                          std::int64_t time, const Bytes& uid) {
  auto bytes = envelope.hashable_bytes();
  if (!bytes) return err(StoreError(std::move(bytes).error()));
  const Hash hash = sha256_digest(bytes.value());
  std::optional<std::vector<Signature>> signatures;
  if (store.signer) {
    auto payload = signing_payload(Intent::edit(root, time));
    if (!payload) return err(StoreError(std::move(payload).error()));
    auto signature = store.signer->sign(uid, hash, payload.value());
    if (!signature) return err(StoreError(StoreError::Signer{std::move(signature).error()}));
    VELK_STORE_TRY(store_detail::signed_by_writer(signature.value(), uid));
    if (!signature->claim) signature->claim = payload.value();
    envelope.set("signed", cbor::Value::array({signature->to_cbor()}));
    signatures = std::vector<Signature>{std::move(signature).value()};
  }
  return LogEntry{hash,
                  prev,
                  root,
                  doc_type,
                  time,
                  static_cast<std::int64_t>(now_millis()),
                  std::move(bytes).value(),
                  std::move(signatures)};
}

// The write rules' verdict on a change from `before` (the state under
// `root`) to `after` (none for a deletion or a restore).
Result<std::monostate, StoreError> check_rules(const DocumentStore& store, const Document& before,
                                               const Document* after, const Hash& root,
                                               const Bytes& uid, bool own_history_only = false) {
  if (!store.check_write_rules) return std::monostate{};
  const Document previous = before.with_hash(root);
  std::optional<Document> next;
  if (after) next = after->with_hash(root);
  auto violations = validate_write(&previous.value(), next ? &next->value() : nullptr,
                                   before.write_settings(), uid,
                                   own_history_only ? WriteCheckContext{} : write_context(store));
  if (!violations.empty()) return err(StoreError(StoreError::Validation{std::move(violations)}));
  return std::monostate{};
}

// A local entry of a root whose genesis's type has a log rule is written as
// one received is taken, whatever its time against the head: judged against
// the state its log gives just before it, logged, and the root written as
// its whole log, replayed, gives. So this device ends as every other device
// that holds the same entries, and a render in full gives the same rows.
// `update` is none for a restore, judged as a deletion is. An entry the
// rule would pass over is not written: it would count nowhere.
Result<std::monostate, StoreError> commit_ruled(const DocumentStore& store, const LogEntry& entry,
                                                const Update* update, const Bytes& uid,
                                                std::vector<RenderOp>& ops) {
  auto rule = store_detail::root_log_rule(store, entry.root);
  if (!rule) return err(std::move(rule).error());
  if (rule.value()) {
    if (auto why = rule.value()->never_counts(entry)) return err(StoreError(StoreError::Signer{std::move(*why)}));
  }
  // Logged first, in the transaction (a refusal below takes it back), so
  // that the rule judges the log under its new version and remembers its
  // answer: the next edit need not read the log again.
  VELK_STORE_TRY(store.persistence->append_log(entry));
  auto replay = store_detail::LogReplay::of_stored(store, entry.root);
  if (!replay) return err(std::move(replay).error());
  auto placed = replay->up_to(entry);
  if (!placed) return err(std::move(placed).error());
  const Document& current = replay->state().state;
  std::optional<Document> next;
  if (update) {
    auto applied = apply_update(current.value(), *update);
    if (!applied) return err(StoreError(std::move(applied).error()));
    if (applied.value()) {
      auto doc = Document::from_value(std::move(*applied.value()));
      if (!doc) return err(StoreError(std::move(doc).error()));
      next = std::move(doc).value();
      if (auto type = next->doc_type()) {
        auto schema_ok = store.validate_schema(*type, next->value());
        if (!schema_ok) return err(std::move(schema_ok).error());
      }
    }
  }
  // Judged as a peer's copy of it is: on the document's own history alone.
  if (auto allowed = check_rules(store, current, next ? &*next : nullptr, entry.root, uid, true); !allowed) {
    return err(std::move(allowed).error());
  }
  // A restore is judged as a deletion too, whatever it changes beside.
  if (update && update->is_restore && next) {
    if (auto allowed = check_rules(store, current, nullptr, entry.root, uid, true); !allowed) {
      return err(std::move(allowed).error());
    }
  }
  if (!replay->counts(entry.hash)) {
    return err(StoreError(StoreError::Signer{"the signer no longer counts for this document"}));
  }
  auto replayed = replay->to_end();
  if (!replayed) return err(std::move(replayed).error());
  return write_from_log(store, entry.root, uid, replay->state(), ops);
}

Document envelope_head(const Hash& root, const Hash& prev, const Bytes& uid, std::int64_t time,
                       const std::optional<std::string>& doc_type) {
  Document envelope;
  envelope.set("root", hash_value(root));
  envelope.set("prev", hash_value(prev));
  envelope.set("uid", cbor::Value::bytes(uid));
  envelope.set("time", cbor::Value::integer(time));
  if (doc_type) envelope.set("_type", cbor::Value::text(*doc_type));
  return envelope;
}

// Records `key` of the new state when the edit set or changed it.
void record_if_changed(Document& envelope, std::string_view key, const Document& before,
                       const Document& after) {
  const cbor::Value* now = after.get(key);
  if (!now) return;
  const cbor::Value* was = before.get(key);
  if (!was || !exact_equal(*was, *now)) envelope.set(key, *now);
}

std::int64_t edit_time(std::optional<std::uint64_t> time) {
  return static_cast<std::int64_t>(time ? *time : now_millis());
}

// A restore made and signed, with the trash entry it was made from.
struct PreparedRestore {
  Hash root;
  TrashEntry named;  // the trash entry of the document the restore names
  LogEntry entry;
  Update update;       // the restore, with what is written beside it
  bool ruled = false;  // the root's genesis's type has a log rule
};

// What a restore written with other operators makes of the trashed `top`
// beside bringing it back, judged as the same edit alone would be; none
// for a restore alone.
Result<std::optional<Document>, StoreError> restored_state(const DocumentStore& store, const Document& top,
                                                           const Hash& root, const Update& update, const Bytes& uid) {
  Update beside = update;
  beside.is_restore = false;
  if (beside.empty()) return std::optional<Document>{};
  auto applied = apply_update(top.value(), update);
  if (!applied) return err(StoreError(std::move(applied).error()));
  assert(applied.value());  // edit refuses $delete beside $restore first
  auto next = Document::from_value(std::move(*applied.value()));
  if (!next) return err(StoreError(std::move(next).error()));
  if (auto type = next->doc_type()) {
    auto schema_ok = store.validate_schema(*type, next->value());
    if (!schema_ok) return err(std::move(schema_ok).error());
  }
  if (auto allowed = check_rules(store, top, &next.value(), root, uid); !allowed) return err(std::move(allowed).error());
  return std::optional<Document>(std::move(next).value());
}

Result<PreparedRestore, StoreError> prepare_restore(const DocumentStore& store, const Hash& target, const Update& update,
                                                    const Bytes& uid, std::optional<std::uint64_t> time) {
  auto& db = *store.persistence;
  auto t1 = db.get_trash(target);
  VELK_STORE_TRY(t1);
  if (!t1.value()) return err(StoreError(StoreError::NotFound{}));
  const Hash group = t1.value()->grp;
  auto tombstone = db.get_log_entry(group);
  VELK_STORE_TRY(tombstone);
  if (!tombstone.value()) return err(StoreError(StoreError::NotFound{}));
  const Hash root = tombstone.value()->root;
  auto t2 = db.get_trash(root);
  VELK_STORE_TRY(t2);
  if (!t2.value()) return err(StoreError(StoreError::NotFound{}));
  const Document& top = t2.value()->doc;
  if (auto allowed = check_rules(store, top, nullptr, root, uid); !allowed) {
    return err(std::move(allowed).error());
  }
  auto next = restored_state(store, top, root, update, uid);
  if (!next) return err(std::move(next).error());

  std::int64_t at = edit_time(time);
  const auto doc_type = top.doc_type();
  auto ruled_by = store_detail::genesis_type(store, root);
  if (!ruled_by) return err(std::move(ruled_by).error());
  // A restore answers the deletion it names: undated by the caller, it is
  // dated after it, whatever this device's clock says, or it would come
  // before it and leave the document deleted.
  const std::int64_t deleted_at = tombstone.value()->time;
  const bool ruled = ruled_by.value() && store.log_rule(*ruled_by.value());
  if (!time && !ruled && static_cast<std::uint64_t>(at) <= static_cast<std::uint64_t>(deleted_at) &&
      deleted_at >= 0 && deleted_at < std::numeric_limits<std::int64_t>::max()) {
    at = deleted_at + 1;
  }
  VELK_STORE_TRY(store_detail::usable_time_for(store, ruled_by.value(), static_cast<std::uint64_t>(at)));
  Document envelope = envelope_head(root, group, uid, at, doc_type);
  envelope.set("update", update.to_cbor());
  // A root with a log rule logs every entry under its genesis's type, as a
  // received copy of the entry is logged.
  auto entry = signed_entry(store, std::move(envelope), root, group, ruled ? ruled_by.value() : doc_type, at, uid);
  if (!entry) return err(std::move(entry).error());
  return PreparedRestore{root, std::move(*t1.value()), std::move(entry).value(), update, ruled};
}

// Writes a prepared restore; none when the trash changed since it was made.
Result<std::optional<EditOutcome>, StoreError> commit_restore(const DocumentStore& store,
                                                              const PreparedRestore& p,
                                                              const Bytes& uid,
                                                              std::vector<RenderOp>& ops) {
  auto& db = *store.persistence;
  auto named = db.get_trash(p.named.root);
  VELK_STORE_TRY(named);
  auto top = db.get_trash(p.root);
  VELK_STORE_TRY(top);
  if (!named.value() || *named.value() != p.named || !top.value()) return std::optional<EditOutcome>{};
  Update beside = p.update;
  beside.is_restore = false;
  if (p.ruled) {
    VELK_STORE_TRY(commit_ruled(store, p.entry, beside.empty() ? nullptr : &p.update, uid, ops));
    return std::optional<EditOutcome>(EditOutcome{false, p.entry.hash});
  }
  if (auto allowed = check_rules(store, top.value()->doc, nullptr, p.root, uid); !allowed) {
    return err(std::move(allowed).error());
  }
  auto next = restored_state(store, top.value()->doc, p.root, p.update, uid);
  if (!next) return err(std::move(next).error());
  VELK_STORE_TRY(db.append_log(p.entry));
  // Written as every device that takes the entry writes it: this device's
  // clock may run behind the deletion's.
  auto own = restore_from_own_deletion(store, *top.value(), p.entry, next.value() ? &*next.value() : nullptr, false,
                                       uid, ops);
  if (!own) return err(std::move(own).error());
  if (!own.value()) {
    auto restored = untrash(store, p.named.grp, p.entry.hash, ops);
    if (!restored) return err(std::move(restored).error());
  }
  return std::optional<EditOutcome>(EditOutcome{false, p.entry.hash});
}

// The root of a trashed document's deletion, found from any document of
// its group; none when it is not in the trash.
Result<std::optional<Hash>, StoreError> restore_root(const DocumentStore& store, const Hash& target) {
  auto& db = *store.persistence;
  auto trashed = db.get_trash(target);
  VELK_STORE_TRY(trashed);
  if (!trashed.value()) return std::optional<Hash>{};
  auto tombstone = db.get_log_entry(trashed.value()->grp);
  VELK_STORE_TRY(tombstone);
  if (!tombstone.value()) return std::optional<Hash>{};
  return std::optional<Hash>{tombstone.value()->root};
}

// Locates the document by its root or by any entry of its log.
Result<std::optional<std::pair<Hash, StoredDocument>>, StoreError> live_row(
    const DocumentStore& store, const Hash& target) {
  using Found = std::optional<std::pair<Hash, StoredDocument>>;
  auto& db = *store.persistence;
  Hash root = target;
  auto row = db.get_document(root);
  VELK_STORE_TRY(row);
  if (!row.value()) {
    auto entry = db.get_log_entry(target);
    VELK_STORE_TRY(entry);
    if (!entry.value()) return Found{};
    root = entry.value()->root;
    row = db.get_document(root);
    VELK_STORE_TRY(row);
    if (!row.value()) return Found{};
  }
  return Found{std::pair{root, std::move(*row.value())}};
}

// An edit or deletion made and signed, with the state it was made from.
struct PreparedEdit {
  Hash root;
  StoredDocument current;
  std::optional<Document> next;  // none for a deletion
  LogEntry entry;
  Update update;       // as the envelope records it
  bool ruled = false;  // the root's genesis's type has a log rule
};

Result<PreparedEdit, StoreError> prepare_edit(const DocumentStore& store, const EditFilter& filter,
                                              const Update& update, const Bytes& uid,
                                              std::optional<std::uint64_t> time, const Hash& target) {
  auto found = live_row(store, target);
  if (!found) return err(std::move(found).error());
  if (!found.value()) return err(StoreError(StoreError::NotFound{}));
  const Hash root = found.value()->first;
  StoredDocument current = std::move(found.value()->second);

  auto matches = match_filter(current.doc.value(), filter);
  if (!matches) return err(StoreError(std::move(matches).error()));
  auto resolved = resolve_update(update, matches.value());
  if (!resolved) return err(StoreError(std::move(resolved).error()));
  const Update& concrete = resolved.value() ? *resolved.value() : update;

  const Hash prev = current.prev_edit.value_or(root);
  const std::int64_t at = edit_time(time);

  auto applied = apply_update(current.doc.value(), concrete);
  if (!applied) return err(StoreError(std::move(applied).error()));
  std::optional<Document> next;
  if (applied.value()) {
    auto doc = Document::from_value(std::move(*applied.value()));
    if (!doc) return err(StoreError(std::move(doc).error()));
    next = std::move(doc).value();
  }

  if (next) {
    if (auto type = next->doc_type()) {
      auto schema_ok = store.validate_schema(*type, next->value());
      if (!schema_ok) return err(std::move(schema_ok).error());
    }
  }
  auto ruled_by = store_detail::genesis_type(store, root);
  if (!ruled_by) return err(std::move(ruled_by).error());
  auto rule = ruled_by.value() ? store.log_rule(*ruled_by.value()) : nullptr;
  // A root with a log rule is judged against the state its history gives
  // just before the entry (commit_ruled), not its row: the row may hold
  // what an entry the new one passes over did.
  if (!rule) {
    if (auto allowed = check_rules(store, current.doc, next ? &*next : nullptr, root, uid); !allowed) {
      return err(std::move(allowed).error());
    }
  }

  const auto doc_type = current.doc.doc_type();
  VELK_STORE_TRY(store_detail::usable_time_for(store, ruled_by.value(), static_cast<std::uint64_t>(at)));
  Document envelope = envelope_head(root, prev, uid, at, doc_type);
  envelope.set("update", concrete.to_cbor());
  if (next) {
    record_if_changed(envelope, "share", current.doc, *next);
    record_if_changed(envelope, "write", current.doc, *next);
  } else if (const cbor::Value* share = current.doc.get("share")) {
    envelope.set("share", *share);
  }
  if (rule) {
    std::optional<StoreError> unread;
    const LogRule::LogReader read_log = [&]() -> std::vector<LogEntry> {
      auto log = store.persistence->log_for_root(root);
      if (!log) {
        unread = StoreError(std::move(log).error());
        return {};
      }
      std::sort(log.value().begin(), log.value().end(), merge_order_less);
      return std::move(log).value();
    };
    auto notes = rule->envelope_notes(read_log, entry_allowed(store), current.doc, next ? &*next : nullptr);
    if (unread) return err(std::move(*unread));
    for (auto& [key, value] : notes) envelope.set(key, std::move(value));
  }
  auto entry = signed_entry(store, std::move(envelope), root, prev, rule ? ruled_by.value() : doc_type, at, uid);
  if (!entry) return err(std::move(entry).error());
  return PreparedEdit{root, std::move(current), std::move(next), std::move(entry).value(), concrete, rule != nullptr};
}

// The renders of the new state `next` of `root`, edited by `uid` from
// `previous`. The row renders the local identity it belongs to (`luid`),
// as a render in full from ds.db gives it, whoever the writer.
Result<std::vector<RenderOp>, StoreError> edit_renders(const DocumentStore& store, const Hash& root,
                                                       const Document& previous, const Document& next,
                                                       std::int64_t at, const Bytes& uid, const Bytes& luid) {
  const auto doc_type = previous.doc_type();
  std::vector<RenderOp> temporal;
  if (doc_type) {
    auto ops = store.render_ops_for_change(*doc_type, root, &previous, &next, at, uid);
    if (!ops) return err(std::move(ops).error());
    temporal = std::move(ops).value();
  }
  std::vector<RenderOp> ops;
  const auto new_type = next.doc_type();
  // A type change moves the document to another table: the old row goes.
  if (doc_type && doc_type != new_type) ops.push_back(Delete{*doc_type, root});
  if (new_type) {
    const TimestampNames names = store_detail::timestamps_of(store, *new_type);
    const auto time = static_cast<std::uint64_t>(at);
    ops.push_back(Upsert{render_flat(next, names.created, names.updated, time, luid), root, *new_type});
    for (auto& op : temporal) ops.push_back(std::move(op));
  }
  return ops;
}

// Whether `after` changes what the store's checks judge a later entry by:
// the write rules, the parent or the type.
bool changes_checks(const Document& before, const Document& after) {
  return std::any_of(std::begin(kCheckedKeys), std::end(kCheckedKeys), [&](const char* key) {
    const cbor::Value* was = before.get(key);
    const cbor::Value* now = after.get(key);
    return (was == nullptr) != (now == nullptr) || (was != nullptr && !exact_equal(*was, *now));
  });
}

// Whether every entry of `root` after `place` is one `known` tells stays
// passed over; their places are read a page at a time, never the entries.
Result<bool, StoreError> only_passed_over_after(PersistenceBackend& db, const RememberedLog& known, const Hash& root,
                                                LogPlace place) {
  constexpr std::size_t kPage = 256;
  for (;;) {
    auto later = db.log_places_after(root, place, kPage);
    VELK_STORE_TRY(later);
    for (const LogPlace& at : later.value()) {
      if (!known.stays_passed_over(at.hash)) return false;
    }
    if (later->size() < kPage) return true;
    place = later->back();
  }
}

// A local edit of a ruled root taken as the log's last, as a contact's
// in-order entry is: one that sorts after every logged entry that counts
// and that the rule, from its answer for the log as it stands, vouches for
// as counting there and leaving every entry before it as it counts. The row
// is what the whole log replays to, so that replay would end in the row with
// the edit applied: it is written and rendered as a card's edit is, the log
// neither read nor judged, however many entries it holds (a removed
// device's that count for nothing, say). False when anything else holds:
// the whole log decides (commit_ruled).
Result<bool, StoreError> commit_as_last(const DocumentStore& store, const PreparedEdit& p, const Bytes& uid,
                                        std::vector<RenderOp>& ops) {
  if (!p.next) return false;
  auto rule = store_detail::root_log_rule(store, p.root);
  if (!rule) return err(std::move(rule).error());
  if (!rule.value() || rule.value()->never_counts(p.entry)) return false;
  auto& db = *store.persistence;
  auto version = db.log_version(p.root);
  VELK_STORE_TRY(version);
  const auto known = version.value() ? rule.value()->remembered(p.root, *version.value()) : nullptr;
  if (!known) return false;
  const LogPlace place{p.entry.time, p.entry.hash};
  auto after_it = db.count_log_after(p.root, place, 1);
  VELK_STORE_TRY(after_it);
  if (after_it->late) return false;
  // Entries dated after the edit may be ones that count for nothing (a
  // removed device's, relayed dated as far ahead as it likes). They still
  // count for nothing with the edit before them: the rule tells so of each
  // (stays_passed_over), vouching only for an edit that is no removal and
  // leaves the signers as they are (with_last), and the edit leaves the
  // write rules, parent and type by which the store's checks judged them.
  // A whole replay then passes over them and ends at the edit, as below.
  if (after_it->entries != 0) {
    if (changes_checks(p.current.doc, *p.next)) return false;
    auto passed = only_passed_over_after(db, *known, p.root, place);
    if (!passed) return err(std::move(passed).error());
    if (!passed.value()) return false;
  }
  // Refused on the row, it may still be taken where the whole log places it
  // (a removal passing over what made the row refuse it): the log decides.
  if (!check_rules(store, p.current.doc, &*p.next, p.root, uid, true)) return false;
  auto envelope = Document::from_cbor(p.entry.cbor);
  VELK_STORE_TRY(envelope);
  auto with_it = known->with_last(PlacedEntry{p.entry, envelope.value(), p.update, p.current.doc, &*p.next});
  if (!with_it) return false;
  VELK_STORE_TRY(db.append_log(p.entry));
  auto logged = db.log_version(p.root);
  VELK_STORE_TRY(logged);
  if (logged.value()) rule.value()->remember(p.root, *logged.value(), std::move(with_it));
  VELK_STORE_TRY(db.put_document(p.root, StoredDocument{*p.next, p.current.luid, p.entry.hash}));
  auto renders = edit_renders(store, p.root, p.current.doc, *p.next, p.entry.time, uid, p.current.luid);
  if (!renders) return err(std::move(renders).error());
  ops = std::move(renders).value();
  return true;
}

// Writes a prepared edit or deletion; none when the document changed since
// it was made.
Result<std::optional<EditOutcome>, StoreError> commit_edit(const DocumentStore& store, const PreparedEdit& p,
                                                           const Bytes& uid, std::vector<RenderOp>& ops) {
  using Committed = std::optional<EditOutcome>;
  auto& db = *store.persistence;
  auto row = db.get_document(p.root);
  VELK_STORE_TRY(row);
  if (!row.value() || *row.value() != p.current) return Committed{};
  if (p.ruled) {
    auto last = commit_as_last(store, p, uid, ops);
    if (!last) return err(std::move(last).error());
    if (last.value()) return Committed(EditOutcome{false, p.entry.hash});
    VELK_STORE_TRY(commit_ruled(store, p.entry, &p.update, uid, ops));
    return Committed(EditOutcome{!p.next, p.entry.hash});
  }
  // Rules that look at other documents are judged with the write.
  if (auto allowed = check_rules(store, p.current.doc, p.next ? &*p.next : nullptr, p.root, uid); !allowed) {
    return err(std::move(allowed).error());
  }
  const Hash& hash = p.entry.hash;
  const std::int64_t at = p.entry.time;
  VELK_STORE_TRY(db.append_log(p.entry));
  if (!p.next) {
    std::vector<Hash> removed;
    auto deleted = cascade_delete(store, p.root, hash, uid, at, ops, removed);
    if (!deleted) return err(std::move(deleted).error());
    return Committed(EditOutcome{true, hash});
  }
  VELK_STORE_TRY(db.put_document(p.root, StoredDocument{*p.next, p.current.luid, hash}));
  auto renders = edit_renders(store, p.root, p.current.doc, *p.next, at, uid, p.current.luid);
  if (!renders) return err(std::move(renders).error());
  ops = std::move(renders).value();
  return Committed(EditOutcome{false, hash});
}

// Makes the change and signs it without holding ds.db or the store's turn
// (signing waits on the core), writes it in one transaction that first
// checks the state it was made from still stands (else makes it again from
// what stands now), and renders it in the same turn. Once committed the
// change succeeds, whatever its render does (see CommitTurn).
template <typename Prepare, typename Commit>
Result<EditOutcome, StoreError> write_signed(const DocumentStore& store, Prepare prepare, Commit commit) {
  for (;;) {
    auto prepared = prepare();
    if (!prepared) return err(std::move(prepared).error());
    std::vector<RenderOp> ops;
    CommitTurn turn(store);
    auto committed = store_detail::in_transaction<std::optional<EditOutcome>>(
        store, [&]() -> Result<std::optional<EditOutcome>, StoreError> {
          ops.clear();
          auto outcome = commit(prepared.value(), ops);
          if (outcome && outcome.value()) {
            VELK_STORE_TRY(turn.mark_unrendered(prepared->root, ops));
            // A local change too may lift refusals: the owner adding a device back.
            if (auto lifted = store_detail::lift_refusals_of(store, {prepared->root}); !lifted) {
              return err(std::move(lifted).error());
            }
          }
          return outcome;
        });
    if (!committed) return err(std::move(committed).error());
    if (!committed.value()) continue;
    turn.render(prepared->root, std::move(ops));
    return *committed.value();
  }
}

}  // namespace

Result<EditOutcome, StoreError> edit(const DocumentStore& store, EditFilter filter,
                                     const Update& update, Bytes uid,
                                     std::optional<std::uint64_t> time) {
  auto target = target_hash(filter);
  if (!target) return err(std::move(target).error());
  if (update.is_restore && update.is_delete) {
    return err(StoreError(OperatorError::invalid("$restore and $delete are mutually exclusive")));
  }
  std::optional<Hash> root;
  if (update.is_restore) {
    auto found = restore_root(store, *target);
    if (!found) return err(std::move(found).error());
    root = found.value();
  } else {
    auto found = live_row(store, *target);
    if (!found) return err(std::move(found).error());
    if (found.value()) root = found.value()->first;
  }
  if (!root) return err(StoreError(StoreError::NotFound{}));

  // One writer per root: edits, deletes and restores of a root take the
  // same queue as the entries injected for it, so each chains from the
  // head the one before it wrote.
  const auto queue = store_detail::root_queue(store, *root);
  std::lock_guard one_writer(*queue);
  if (update.is_restore) {
    return write_signed(
        store, [&] { return prepare_restore(store, *target, update, uid, time); },
        [&](const PreparedRestore& p, std::vector<RenderOp>& ops) {
          return commit_restore(store, p, uid, ops);
        });
  }
  return write_signed(
      store, [&] { return prepare_edit(store, filter, update, uid, time, *target); },
      [&](const PreparedEdit& p, std::vector<RenderOp>& ops) { return commit_edit(store, p, uid, ops); });
}

}  // namespace velk::document
