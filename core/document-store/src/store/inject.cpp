#include "velk/document/store_ops/inject.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "support.h"
#include "velk/document/editing/update.h"
#include "velk/document/editing/validator.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document {

namespace {

Result<Bytes, StoreError> claim_of(const Document& doc) {
  const auto time = static_cast<std::int64_t>(doc.time().value_or(0));
  Result<Bytes, CborError> payload = Bytes{};
  if (doc.get("prev")) {
    auto root = doc.root();
    if (!root) root = doc.prev();
    // Without a 32-byte root or prev there is nothing the signer can have
    // claimed; apply_envelope refuses such an entry the same way.
    if (!root) return err(StoreError(StoreError::MissingField{"root"}));
    payload = signing_payload(Intent::edit(*root, time));
  } else {
    auto type = doc.doc_type();
    if (!type) return err(StoreError(StoreError::MissingField{"_type"}));
    payload = signing_payload(Intent::create(*type, time));
  }
  if (!payload) return err(StoreError(std::move(payload).error()));
  return std::move(payload).value();
}

Result<InjectOutcome, StoreError> store_genesis(const DocumentStore& store, const Hash& hash,
                                                const Document& doc, const SyncItem& item,
                                                const Bytes& luid, std::uint64_t now,
                                                std::vector<RenderOp>& ops) {
  const auto type = doc.doc_type();
  if (!type) return InjectOutcome::rejected("genesis missing _type");
  auto schema_ok = store.validate_schema(*type, doc.value());
  if (!schema_ok) {
    if (auto* schema = schema_ok.error().as<StoreError::SchemaValidation>()) {
      return InjectOutcome::rejected(fmt::format(
          "inbound genesis schema validation failed: {} error(s)", schema->errors.size()));
    }
    // A check that could not run proves nothing: the entry is not taken.
    return InjectOutcome::rejected(
        fmt::format("inbound genesis schema check failed: {}", schema_ok.error().display()));
  }
  const Bytes uid = doc.uid().value_or(Bytes{});
  if (doc.parent()) {
    auto violations = validate_write(nullptr, &doc.value(), cbor::Value::map(), uid,
                                     store_detail::write_context(store));
    if (!violations.empty()) {
      return InjectOutcome::rejected(
          fmt::format("child-doc validation failed: {} error(s)", violations.size()));
    }
  }
  const auto time = static_cast<std::int64_t>(doc.time().value_or(now));
  auto& db = *store.persistence;
  VELK_STORE_TRY(db.put_document(hash, StoredDocument{doc, luid, hash}));
  VELK_STORE_TRY(db.append_log(LogEntry{hash, std::nullopt, hash, type, time,
                                        static_cast<std::int64_t>(now), item.data,
                                        item.signatures}));
  auto temporal = store.render_ops_for_change(*type, hash, nullptr, &doc, time,
                                              store_detail::actor_of(uid));
  if (!temporal) return err(std::move(temporal).error());
  const TimestampNames names = store_detail::timestamps_of(store, *type);
  ops.push_back(Upsert{render_flat(doc, names.created, names.updated,
                                   static_cast<std::uint64_t>(time), luid),
                       hash, *type});
  for (auto& op : temporal.value()) ops.push_back(std::move(op));
  return InjectOutcome::applied();
}

// The identity an entry names as its writer: its `uid`; a genesis without
// one is an identity's own and is signed as the identity it makes (its
// hash).
Bytes actor_of_entry(const Document& doc, const Hash& hash) {
  if (auto uid = doc.uid(); uid && !uid->empty()) return *uid;
  if (doc.get("prev") || doc.get("uid")) return Bytes{};
  return Bytes(hash.bytes().begin(), hash.bytes().end());
}

// A new entry whose signatures are to be checked.
struct UnverifiedEntry {
  Hash hash;
  Document doc;
  const SyncItem* item;
};

// The refusal each entry's signatures earn, or nothing when every one is
// valid. An entry's signatures are checked in their order and its first
// answer other than Valid ends its check, so they go in rounds: the first
// signature of every entry in one call to the verifier, then the second of
// those still valid, and so on. Each check is a round trip to the core; in
// one call they can be under way together.
std::vector<Result<std::optional<InjectOutcome>, StoreError>> verify_signatures(
    const DocumentStore& store, std::span<const UnverifiedEntry> entries) {
  using Verdict = std::optional<InjectOutcome>;
  std::vector<Result<Verdict, StoreError>> verdicts;
  verdicts.reserve(entries.size());
  std::vector<Bytes> claims(entries.size());
  std::vector<std::size_t> open;  // entries whose signatures are all valid so far
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& signatures = entries[i].item->signatures;
    if (!signatures || signatures->empty()) {
      verdicts.emplace_back(Verdict(InjectOutcome::refused("invalid signature")));
      continue;
    }
    // Refused before any check: valid or not, no signature could make the
    // entry count.
    const Bytes actor = actor_of_entry(entries[i].doc, entries[i].hash);
    if (std::none_of(signatures->begin(), signatures->end(),
                     [&](const Signature& s) { return store_detail::signed_as(s, actor); })) {
      verdicts.emplace_back(Verdict(InjectOutcome::refused("not signed by its actor")));
      continue;
    }
    auto claim = claim_of(entries[i].doc);
    if (!claim) {
      verdicts.emplace_back(err(std::move(claim).error()));
      continue;
    }
    claims[i] = std::move(claim).value();
    verdicts.emplace_back(Verdict{});
    open.push_back(i);
  }
  for (std::size_t round = 0; !open.empty(); ++round) {
    std::vector<VerifyRequest> requests;
    requests.reserve(open.size());
    for (const std::size_t i : open) {
      requests.push_back({entries[i].hash, &(*entries[i].item->signatures)[round], claims[i], entries[i].item->data});
    }
    const auto outcomes = store.verifier->verify_all(requests);
    assert(outcomes.size() == requests.size());
    std::vector<std::size_t> still_open;
    for (std::size_t k = 0; k < open.size(); ++k) {
      const std::size_t i = open[k];
      const Signature& signature = *requests[k].entry;
      switch (outcomes[k]) {
        case VerifyOutcome::Valid:
          if (round + 1 < entries[i].item->signatures->size()) still_open.push_back(i);
          break;
        case VerifyOutcome::Invalid: verdicts[i] = Verdict(InjectOutcome::refused("invalid signature")); break;
        case VerifyOutcome::Unknown:
          verdicts[i] = Verdict(InjectOutcome::unknown_signer(signature.uid, signature.signer_id));
          break;
      }
    }
    open = std::move(still_open);
  }
  return verdicts;
}

// What the look at an entry's signatures before its transaction found.
struct SignatureCheck {
  // False when the signatures were not looked at: the store has no
  // verifier, or the entry was known (or did not decode) at the time.
  bool checked = false;
  std::optional<InjectOutcome> refusal;  // a signature failed
  std::optional<StoreError> failure;     // the check could not be made
};

// Looks at the signatures of new entries with ds.db free: each check waits
// on the core. Entries in `ahead` were checked already.
std::vector<SignatureCheck> check_before_writing(const DocumentStore& store, std::span<const SyncItem> items,
                                                 const CheckedSignatures* ahead) {
  std::vector<SignatureCheck> checks(items.size());
  if (!store.verifier) return checks;
  std::vector<UnverifiedEntry> unverified;
  std::vector<std::size_t> at;  // the item of each of `unverified`
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SyncItem& item = items[i];
    const Hash hash = sha256_digest(item.data);
    if (ahead && ahead->covers(hash, item.signatures)) {
      checks[i].checked = true;
      continue;
    }
    // A known entry is answered without its signatures: no call to the core.
    auto known = store.persistence->get_log_entry(hash);
    if (!known || known.value()) continue;
    auto doc = Document::from_cbor(item.data);
    if (!doc) continue;
    unverified.push_back({hash, std::move(doc).value(), &item});
    at.push_back(i);
  }
  auto verdicts = verify_signatures(store, unverified);
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    SignatureCheck& check = checks[at[k]];
    check.checked = true;
    if (!verdicts[k]) {
      check.failure = std::move(verdicts[k]).error();
    } else {
      check.refusal = std::move(verdicts[k]).value();
    }
  }
  return checks;
}

// An entry refused for good is recorded, so that the edits of its root are
// known to be refused too.
Result<InjectOutcome, StoreError> noted(PersistenceBackend& db, const Hash& hash,
                                        Result<InjectOutcome, StoreError> outcome) {
  if (outcome && outcome->for_good) VELK_STORE_TRY(db.record_refused(hash));
  return outcome;
}

// The entry's part of the store operation, inside its transaction. Its
// render operations go to `ops`.
Result<InjectOutcome, StoreError> inject_locked(const DocumentStore& store, const SyncItem& item,
                                                const Bytes& luid, const SignatureCheck& signatures,
                                                std::vector<RenderOp>& ops, DeferredMerges* deferred = nullptr) {
  auto& db = *store.persistence;
  const Hash hash = sha256_digest(item.data);
  auto known = db.get_log_entry(hash);
  VELK_STORE_TRY(known);
  if (known.value()) return InjectOutcome::already_known();

  auto decoded = Document::from_cbor(item.data);
  VELK_STORE_TRY(decoded);
  const Document& doc = decoded.value();

  const Hash ban_root = doc.root().value_or(hash);
  auto banned = db.is_banned(ban_root);
  VELK_STORE_TRY(banned);
  if (banned.value()) {
    return InjectOutcome::rejected(fmt::format("root {} is banned on this node", ban_root.hex()));
  }

  if (store.verifier) {
    // Not looked at: known then and gone since, or behind an unknown
    // signer that in the end did not stop the batch. The entry's next offer
    // has it checked.
    if (!signatures.checked) return InjectOutcome::rejected("signatures not checked");
    if (signatures.failure) return err(*signatures.failure);
    if (signatures.refusal) return noted(db, hash, *signatures.refusal);
  }

  const std::uint64_t now = now_millis();
  if (doc.get("prev")) return noted(db, hash, apply_envelope(store, hash, doc, item, now, luid, ops, deferred));
  return store_genesis(store, hash, doc, item, luid, now, ops);
}

}  // namespace

Result<InjectOutcome, StoreError> inject(const DocumentStore& store, const SyncItem& item,
                                         const Bytes& luid) {
  auto key = envelope_root(item.data);
  if (!key) return err(std::move(key).error());
  const auto queue = store_detail::root_queue(store, key.value());
  std::lock_guard in_order(*queue);
  const auto signatures = check_before_writing(store, std::span<const SyncItem>(&item, 1), nullptr);
  std::vector<RenderOp> ops;
  CommitTurn turn(store);
  auto outcome = store_detail::in_transaction<InjectOutcome>(store, [&]() -> Result<InjectOutcome, StoreError> {
    ops.clear();
    auto taken = inject_locked(store, item, luid, signatures.front(), ops);
    if (taken) VELK_STORE_TRY(turn.mark_unrendered(key.value(), ops));
    return taken;
  });
  if (!outcome) return outcome;
  turn.render(key.value(), std::move(ops));
  return outcome;
}

namespace {

// inject_pulled_entry over `inject`, which is the whole store operation or,
// inside a batch, the entry's part of it.
template <typename Inject>
PulledEntryOutcome take_pulled_entry(const SyncItem& item, Inject&& inject) {
  using Kind = PulledEntryOutcome::Kind;
  if (sha256_digest(item.data) != item.hash) {
    std::fprintf(stderr, "[sync] envelope hash mismatch for %s — dropped\n",
                 item.hash.hex().substr(0, 12).c_str());
    return {Kind::Dropped, {}, {}};
  }
  auto outcome = inject();
  if (!outcome) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", outcome.error().display().c_str());
    return {Kind::Dropped, {}, {}};
  }
  switch (outcome->kind) {
    case InjectOutcome::Kind::Applied: return {Kind::Applied, {}, {}};
    case InjectOutcome::Kind::AlreadyKnown: return {Kind::AlreadyKnown, {}, {}};
    case InjectOutcome::Kind::Rejected:
      std::fprintf(stderr, "[sync] inject rejected: %s\n", outcome->reason.c_str());
      return {outcome->for_good ? Kind::Refused : Kind::Dropped, {}, {}};
    case InjectOutcome::Kind::UnknownSigner:
      return {Kind::UnknownSigner, outcome->uid, outcome->signer_id};
  }
  return {Kind::Dropped, {}, {}};
}

}  // namespace

PulledEntryOutcome inject_pulled_entry(const DocumentStore& store, const Bytes& luid,
                                       const SyncItem& item) {
  return take_pulled_entry(item, [&] { return inject(store, item, luid); });
}

bool CheckedSignatures::covers(const Hash& hash,
                               const std::optional<std::vector<Signature>>& signatures) const {
  auto it = valid.find(hash);
  return it != valid.end() && signatures && *signatures == it->second;
}

CheckedSignatures check_signatures_ahead(const DocumentStore& store, std::span<const SyncItem> items) {
  CheckedSignatures checked;
  if (!store.verifier) return checked;
  std::vector<UnverifiedEntry> unverified;
  for (const auto& item : items) {
    const Hash hash = sha256_digest(item.data);
    if (hash != item.hash) continue;
    auto doc = Document::from_cbor(item.data);
    if (!doc) continue;
    unverified.push_back({hash, std::move(doc).value(), &item});
  }
  const auto verdicts = verify_signatures(store, unverified);
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    if (verdicts[k] && !verdicts[k].value()) {
      checked.valid.emplace(unverified[k].hash, *unverified[k].item->signatures);
    }
  }
  return checked;
}

namespace {

// Whether the entry is an edit that deletes or restores its document.
bool deletes_or_restores(const SyncItem& item) {
  auto doc = Document::from_cbor(item.data);
  if (!doc || !doc->get("prev")) return false;
  const cbor::Value* raw = doc->get("update");
  if (!raw) return false;
  auto update = parse_update(*raw);
  return update && (update->is_delete || update->is_restore);
}

// The root queues one slice of a reply holds, released with it.
class SliceQueues {
 public:
  explicit SliceQueues(const DocumentStore& store) : store_(store) {}

  // Holds `root`'s queue. Waiting is only for a slice's first entry, which
  // holds nothing yet; later ones take a queue only when it is free, or
  // end the slice, so that two writers never wait on each other.
  bool take(const Hash& root, bool wait) {
    if (held_.count(root) != 0) return true;
    auto queue = store_detail::root_queue(store_, root);
    std::unique_lock lock(*queue, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return false;
    }
    held_.emplace(root, Held{std::move(queue), std::move(lock)});
    return true;
  }

 private:
  struct Held {
    std::shared_ptr<std::mutex> queue;
    std::unique_lock<std::mutex> lock;
  };
  const DocumentStore& store_;
  std::map<Hash, Held> held_;
};

}  // namespace

std::vector<PulledEntryOutcome> inject_pulled_entries(const DocumentStore& store, const Bytes& luid,
                                                      std::span<const SyncItem> items,
                                                      bool stop_at_unknown_signer,
                                                      const CheckedSignatures* checked) {
  using Clock = std::chrono::steady_clock;
  // Signatures first, while ds.db is free, all of the batch at once.
  const auto signatures = check_before_writing(store, items, checked);

  // The reply goes in slices, each one transaction and one turn: a local
  // write waits for the slice under way, not for the whole reply. An
  // entry whose root cannot be read needs no queue and fails alone, below.
  std::vector<PulledEntryOutcome> outcomes;
  std::size_t next = 0;
  bool stopped = false;
  // Merges wait for the slice's end unless a slice failed with them: a
  // merge that fails (an old edit that cannot be replayed where the merge
  // order puts it) fails its slice, and the slice is taken again merging at
  // once, where such an entry fails alone, as it would taken by itself.
  bool defer = true;
  while (next < items.size() && !stopped) {
    SliceQueues queues(store);
    if (auto root = envelope_root(items[next].data)) queues.take(root.value(), true);
    const std::size_t first = next;
    std::vector<RootRenders> renders;
    DeferredMerges deferred;
    bool merged_later = false;
    CommitTurn turn(store);
    const auto started = Clock::now();
    // The merges of roots whose entries waited, each marked unrendered in
    // the slice's transaction like the entries' own renders.
    const auto merge_waiting = [&]() -> Result<std::monostate, StoreError> {
      if (deferred.roots.empty()) return std::monostate{};
      merged_later = true;
      const std::size_t from = renders.size();
      auto merged = merge_deferred(store, deferred, renders);
      if (!merged) return merged;
      for (std::size_t k = from; k < renders.size(); ++k) {
        VELK_STORE_TRY(turn.mark_unrendered(renders[k].root, renders[k].ops));
      }
      return std::monostate{};
    };
    auto done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
      VELK_STORE_TRY(turn.clear_settled_marks());
      for (; next < items.size(); ++next) {
        const SyncItem& item = items[next];
        auto key = envelope_root(item.data);
        if (next > first) {
          if (Clock::now() - started >= store.intake_slice) break;
          if (key && !queues.take(key.value(), false)) break;
        }
        // A deletion or a restore may cascade into a root whose merge
        // waits: it is merged first. In a savepoint of its own, since the
        // entry's may be taken back.
        if (!deferred.roots.empty() && deletes_or_restores(item)) {
          auto merged = store_detail::in_transaction<std::monostate>(store, merge_waiting);
          if (!merged) return err(std::move(merged).error());
        }
        std::vector<RenderOp> ops;
        outcomes.push_back(take_pulled_entry(item, [&]() -> Result<InjectOutcome, StoreError> {
          if (!key) return err(std::move(key).error());
          return store_detail::in_transaction<InjectOutcome>(store, [&]() -> Result<InjectOutcome, StoreError> {
            ops.clear();
            auto taken = inject_locked(store, item, luid, signatures[next], ops, defer ? &deferred : nullptr);
            if (taken) VELK_STORE_TRY(turn.mark_unrendered(key.value(), ops));
            return taken;
          });
        }));
        // An entry that failed took its writes back; its renders go with them.
        if (outcomes.back().kind == PulledEntryOutcome::Kind::Applied && !ops.empty()) {
          renders.push_back({key.value(), std::move(ops)});
        }
        if (stop_at_unknown_signer && outcomes.back().kind == PulledEntryOutcome::Kind::UnknownSigner) {
          stopped = true;
          ++next;
          break;
        }
      }
      return merge_waiting();
    });
    if (!done && merged_later) {
      outcomes.resize(first);
      next = first;
      stopped = false;
      defer = false;
      continue;
    }
    defer = true;
    if (!done) {
      // Nothing of this slice was stored; the entries after it are left for
      // the reply's next offer.
      std::fprintf(stderr, "[sync] inject failed: %s\n", done.error().display().c_str());
      for (std::size_t i = first; i < outcomes.size(); ++i) outcomes[i] = {PulledEntryOutcome::Kind::Dropped, {}, {}};
      return outcomes;
    }
    // The renders of the slice's committed entries, in one transaction of
    // rendered.db. A committed entry stays Applied whatever its render
    // does: the puller passes it, and the turn renders its root again from
    // ds.db.
    turn.render_batch(std::move(renders));
  }
  return outcomes;
}

}  // namespace velk::document
