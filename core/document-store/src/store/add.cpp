/*
 * Creates a document together with its first log entry. The content is completed and checked
 * first, then hashed, signed when the store has a signer, and turned into render operations, so a
 * refusal at any of these steps leaves nothing written. The row and the log entry then go into one
 * transaction, and rendering follows only once that has succeeded. The order matters: the hash
 * covers the type and time filled in here, and the signature covers the hash.
 */
#include "velk/document/store_ops/add.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "support.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document {

namespace {

std::string_view kind_name(const cbor::Value& v) {
  switch (v.kind()) {
    case cbor::Value::Kind::Integer: return "integer";
    case cbor::Value::Kind::Bytes: return "bytes";
    case cbor::Value::Kind::Float: return "float";
    case cbor::Value::Kind::Text: return "text";
    case cbor::Value::Kind::Bool: return "bool";
    case cbor::Value::Kind::Null: return "null";
    case cbor::Value::Kind::Tag: return "tag";
    case cbor::Value::Kind::Array: return "array";
    case cbor::Value::Kind::Map: return "map";
  }
  return "unknown";
}

}  // namespace

Result<Hash, StoreError> add(const DocumentStore& store, const std::string& doc_type,
                             Document content, Bytes luid) {
  using store_detail::write_context;
  const cbor::Value* uid_value = content.get("uid");
  if (!uid_value || !uid_value->is_bytes()) {
    return err(StoreError(StoreError::MissingField{"uid"}));
  }
  // Copied because content is modified below, while uid is still needed for the write rules, the
  // signature and the render operations.
  Bytes uid = uid_value->as_bytes();
  const cbor::Value* parent = content.get("parent");
  // An absent parent is allowed; one that is present must be a byte string of exactly Hash::kSize
  // bytes.
  if (parent && !(parent->is_bytes() && parent->as_bytes().size() == Hash::kSize)) {
    return err(StoreError(StoreError::InvalidField{
        fmt::format("'parent' must be a 32-byte hash or not set; got {}", kind_name(*parent))}));
  }
  content.set_type(doc_type);
  // A time given by the caller is kept. Type and time are set before the schema check and the
  // hashing so that both see the final values.
  if (!content.time()) content.set("time", cbor::Value::integer(now_millis()));
  VELK_STORE_TRY(store_detail::usable_time_for(store, doc_type, content.time()));
  const auto time = static_cast<std::int64_t>(*content.time());

  auto schema_ok = store.validate_schema(doc_type, content.value());
  if (!schema_ok) return err(std::move(schema_ok).error());

  // The null first argument says there is no earlier version. A document without a parent skips
  // these rules, as does a store with check_write_rules off.
  if (parent && store.check_write_rules) {
    auto violations = validate_write(nullptr, &content.value(), cbor::Value::map(), uid,
                                     write_context(store));
    if (!violations.empty()) return err(StoreError(StoreError::Validation{std::move(violations)}));
  }

  // Taken before "signed" is set: the signature is made over this hash and so cannot be part of
  // it. The log entry keeps these bytes and carries the signature separately.
  auto bytes = content.hashable_bytes();
  if (!bytes) return err(StoreError(std::move(bytes).error()));
  const Hash hash = sha256_digest(bytes.value());

  std::optional<std::vector<Signature>> signatures;
  if (store.signer) {
    auto payload = signing_payload(Intent::create(doc_type, time));
    if (!payload) return err(StoreError(std::move(payload).error()));
    auto signature = store.signer->sign(uid, hash, payload.value());
    if (!signature) return err(StoreError(StoreError::Signer{std::move(signature).error()}));
    VELK_STORE_TRY(store_detail::signed_by_writer(signature.value(), uid));
    // A signer may leave the claim out; the payload it was asked to sign is filled in, so the
    // stored signature states what it covers.
    if (!signature->claim) signature->claim = payload.value();
    content.set("signed", cbor::Value::array({signature->to_cbor()}));
    signatures = std::vector<Signature>{std::move(signature).value()};
  }

  LogEntry genesis{hash, std::nullopt, hash, doc_type, time,
                   static_cast<std::int64_t>(now_millis()), std::move(bytes).value(),
                   std::move(signatures)};
  // One its type's log rule says never counts (an identity listing a
  // signer under another key's id) is not written.
  if (const auto rule = store.log_rule(doc_type)) {
    if (auto why = rule->never_counts(genesis)) return err(StoreError(StoreError::Signer{std::move(*why)}));
  }
  // Made before anything is written: a change that committed succeeds.
  auto temporal = store.render_ops_for_change(doc_type, hash, nullptr, &content, time, uid);
  if (!temporal) return err(std::move(temporal).error());
  const TimestampNames names = store_detail::timestamps_of(store, doc_type);
  std::vector<RenderOp> ops;
  // The document's own upsert goes first, ahead of the operations from render_ops_for_change.
  ops.push_back(Upsert{render_flat(content, names.created, names.updated,
                                   static_cast<std::uint64_t>(time), luid),
                       hash, doc_type});
  for (auto& op : temporal.value()) ops.push_back(std::move(op));

  // The row and its genesis entry land together or not at all, and render
  // in the same turn.
  CommitTurn turn(store);
  auto written = store_detail::in_transaction<std::monostate>(
      store, [&]() -> Result<std::monostate, StoreError> {
        VELK_STORE_TRY(store.persistence->put_document(hash, StoredDocument{content, luid, hash}));
        VELK_STORE_TRY(store.persistence->append_log(std::move(genesis)));
        // Part of the transaction, so an error here undoes the row and the entry too. ops is only
        // lent, as render() below still needs it whole.
        return turn.mark_unrendered(hash, ops);
      });
  if (!written) return err(std::move(written).error());
  turn.render(hash, std::move(ops));
  return hash;
}

}  // namespace velk::document
