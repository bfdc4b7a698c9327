#include "velk/document/store_ops/inject.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "support.h"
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
                                                const Bytes& luid, std::uint64_t now) {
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
  std::vector<RenderOp> ops;
  ops.push_back(Upsert{render_flat(doc, names.created, names.updated,
                                   static_cast<std::uint64_t>(time), luid),
                       hash, *type});
  for (auto& op : temporal.value()) ops.push_back(std::move(op));
  auto rendered = run_render_handler(store, std::move(ops));
  if (!rendered) return err(std::move(rendered).error());
  return InjectOutcome::applied();
}

// The refusal the entry's signatures earn, or nothing when every one is valid.
Result<std::optional<InjectOutcome>, StoreError> verify_signatures(const DocumentStore& store,
                                                                   const Hash& hash, const Document& doc,
                                                                   const SyncItem& item) {
  using Verdict = std::optional<InjectOutcome>;
  if (!item.signatures || item.signatures->empty()) return Verdict(InjectOutcome::rejected("invalid signature"));
  auto claim = claim_of(doc);
  if (!claim) return err(std::move(claim).error());
  for (const auto& signature : *item.signatures) {
    switch (store.verifier->verify(signature.uid, hash, signature, claim.value(), item.data)) {
      case VerifyOutcome::Valid: continue;
      case VerifyOutcome::Invalid: return Verdict(InjectOutcome::rejected("invalid signature"));
      case VerifyOutcome::Unknown:
        return Verdict(InjectOutcome::unknown_signer(signature.uid, signature.signer_id));
    }
  }
  return Verdict{};
}

Result<InjectOutcome, StoreError> inject_locked(const DocumentStore& store, const SyncItem& item,
                                                const Bytes& luid, const CheckedSignatures* checked = nullptr) {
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

  if (store.verifier && !(checked && checked->covers(hash, item.signatures))) {
    auto verdict = verify_signatures(store, hash, doc, item);
    if (!verdict) return err(std::move(verdict).error());
    if (verdict.value()) return std::move(*verdict.value());
  }

  const std::uint64_t now = now_millis();
  if (doc.get("prev")) return apply_envelope(store, hash, doc, item, now, luid);
  return store_genesis(store, hash, doc, item, luid, now);
}

// The render handler's batch for the entries of one reply, ended on every
// way out of it.
class RenderBatch {
 public:
  explicit RenderBatch(RenderHandler* handler) : handler_(handler) {
    if (handler_) handler_->begin_batch();
  }
  ~RenderBatch() { (void)end(); }
  RenderBatch(const RenderBatch&) = delete;
  RenderBatch& operator=(const RenderBatch&) = delete;
  Result<std::monostate, std::string> end() {
    auto* handler = std::exchange(handler_, nullptr);
    return handler ? handler->end_batch() : Result<std::monostate, std::string>(std::monostate{});
  }

 private:
  RenderHandler* handler_;
};

}  // namespace

Result<InjectOutcome, StoreError> inject(const DocumentStore& store, const SyncItem& item,
                                         const Bytes& luid) {
  auto key = envelope_root(item.data);
  if (!key) return err(std::move(key).error());
  const auto queue = store_detail::root_queue(store, key.value());
  std::lock_guard in_order(*queue);
  return store_detail::in_transaction<InjectOutcome>(
      store, [&] { return inject_locked(store, item, luid); });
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
      return {Kind::Dropped, {}, {}};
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
  for (const auto& item : items) {
    const Hash hash = sha256_digest(item.data);
    if (hash != item.hash) continue;
    auto doc = Document::from_cbor(item.data);
    if (!doc) continue;
    auto verdict = verify_signatures(store, hash, doc.value(), item);
    if (verdict && !verdict.value()) checked.valid.emplace(hash, *item.signatures);
  }
  return checked;
}

std::vector<PulledEntryOutcome> inject_pulled_entries(const DocumentStore& store, const Bytes& luid,
                                                      std::span<const SyncItem> items,
                                                      bool stop_at_unknown_signer,
                                                      const CheckedSignatures* checked) {
  // Every root's queue before the transaction, as a single edit takes its
  // one, and in one order, so two batches cannot each hold what the other
  // waits for. An entry whose root cannot be read fails alone, below.
  std::set<Hash> roots;
  for (const auto& item : items) {
    if (auto root = envelope_root(item.data)) roots.insert(root.value());
  }
  std::vector<std::unique_lock<std::mutex>> in_order;
  std::vector<std::shared_ptr<std::mutex>> queues;
  for (const auto& root : roots) {
    queues.push_back(store_detail::root_queue(store, root));
    in_order.emplace_back(*queues.back());
  }
  std::vector<PulledEntryOutcome> outcomes;
  auto done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    RenderBatch rendering(store.render_handler.get());
    for (const auto& item : items) {
      outcomes.push_back(take_pulled_entry(item, [&]() -> Result<InjectOutcome, StoreError> {
        auto key = envelope_root(item.data);
        if (!key) return err(std::move(key).error());
        return store_detail::in_transaction<InjectOutcome>(
            store, [&] { return inject_locked(store, item, luid, checked); });
      }));
      if (stop_at_unknown_signer && outcomes.back().kind == PulledEntryOutcome::Kind::UnknownSigner) {
        break;
      }
    }
    // The rendered rows are written before the entries are committed, as
    // each entry's were before: a crash between the two leaves rows ahead of
    // the log, never entries without their rows.
    if (auto ended = rendering.end(); !ended) return err(StoreError(StoreError::RenderHandler{ended.error()}));
    return std::monostate{};
  });
  if (!done) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", done.error().display().c_str());
    for (auto& outcome : outcomes) outcome = {PulledEntryOutcome::Kind::Dropped, {}, {}};
  }
  return outcomes;
}

}  // namespace velk::document
