/*
 * Implements a document as a wrapper around one CBOR map, whose typed getters read the map on
 * demand and cache nothing. from_value admits only maps, which set and the loops over the entries
 * depend on. The content hash runs from hashable_bytes, which picks the entries, through
 * canonical_map_bytes to a SHA-256 digest in content_hash. The free functions build signing
 * payloads and signature maps, and find the root hash of an encoded entry.
 */
#include "velk/document/document.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "canonical_bytes.h"
#include "velk/document/cbor.h"

namespace velk::document {

namespace {

// Top-level keys the content hash leaves out: they name, sign or localise a
// state without being part of it.
constexpr std::array<std::string_view, 4> kUnhashedKeys = {"_id", "signed", "hash", "luid"};

// Reserved keys that are not user data.
constexpr std::array<std::string_view, 11> kSystemKeys = {
    "_id",   "hash",   "time",   "luid",      "root",     "prev",
    "_type", "parent", "signed", "createdAt", "updatedAt"};

// A key that is not text never matches, so such entries are hashed and also count as user fields.
template <std::size_t N>
bool text_key_in(const cbor::Value& key, const std::array<std::string_view, N>& names) {
  return key.is_text() &&
         std::find(names.begin(), names.end(), std::string_view(key.as_text())) != names.end();
}

// A missing key and a value of another kind look the same to the caller: no hash.
std::optional<Hash> hash_entry(const Document& d, std::string_view key) {
  const cbor::Value* v = d.get(key);
  if (!v || !v->is_bytes()) return std::nullopt;
  return Hash::from_bytes(v->as_bytes());
}

}  // namespace

Result<Document, DocumentError> Document::from_cbor(std::span<const std::uint8_t> bytes) {
  auto v = read_cbor(bytes);
  if (!v) return err(DocumentError::cbor(v.error().display()));
  return from_value(std::move(v).value());
}

Result<Document, DocumentError> Document::from_value(cbor::Value value) {
  if (!value.is_map()) return err(DocumentError::not_a_map());
  return Document(std::move(value));
}

const cbor::Value* Document::get(std::string_view key) const { return map_.find(key); }

void Document::set(std::string_view key, cbor::Value value) {
  // Overwriting in place keeps the entry's position and avoids a second entry with the same key; a
  // new key goes to the end.
  if (cbor::Value* slot = map_.find(key)) {
    *slot = std::move(value);
    return;
  }
  map_.as_map().emplace_back(cbor::Value::text(std::string(key)), std::move(value));
}

std::optional<Bytes> Document::uid() const { return bytes_field("uid"); }
std::optional<Hash> Document::root() const { return hash_entry(*this, "root"); }
std::optional<Hash> Document::prev() const { return hash_entry(*this, "prev"); }
std::optional<Hash> Document::parent() const { return hash_entry(*this, "parent"); }

std::optional<std::uint64_t> Document::time() const {
  const cbor::Value* v = get("time");
  if (!v || !v->is_integer()) return std::nullopt;
  cbor::Integer t = v->as_integer();
  // The integer type is wider than the result, so the range is checked before the cast. Otherwise
  // -1 would read as 18446744073709551615.
  if (t < 0 || t > static_cast<cbor::Integer>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

std::optional<std::string> Document::doc_type() const {
  const cbor::Value* v = get("_type");
  if (!v || !v->is_text()) return std::nullopt;
  return v->as_text();
}

std::optional<Bytes> Document::bytes_field(std::string_view key) const {
  const cbor::Value* v = get(key);
  if (!v || !v->is_bytes()) return std::nullopt;
  return v->as_bytes();
}

void Document::set_type(std::string type) { set("_type", cbor::Value::text(std::move(type))); }
void Document::set_uid(Bytes uid) { set("uid", cbor::Value::bytes(std::move(uid))); }

// The result is a map in every case, so callers can look up rules without checking its kind first.
cbor::Value Document::write_settings() const {
  const cbor::Value* v = get("write");
  if (!v || !v->is_map()) return cbor::Value::map();
  return *v;
}

// Leaves this document as it is. The copy has the same content hash, because hashable_bytes skips
// "hash".
Document Document::with_hash(const Hash& hash) const {
  Document copy = *this;
  copy.set("hash", cbor::Value::bytes(Bytes(hash.bytes().begin(), hash.bytes().end())));
  return copy;
}

cbor::Value Document::user_fields(std::span<const std::string> extra) const {
  cbor::Map out;
  out.reserve(4);
  for (const auto& [key, value] : entries()) {
    if (key.is_text()) {
      if (text_key_in(key, kSystemKeys)) continue;
      // extra lets the caller drop further keys. "uid", "write" and "share" are not system keys,
      // so they stay in the result unless listed here.
      if (std::find(extra.begin(), extra.end(), key.as_text()) != extra.end()) continue;
    }
    out.emplace_back(key, value);
  }
  return cbor::Value::map(std::move(out));
}

// Unlike set, this appends without looking for the key, so the caller has to avoid duplicates. A
// target that is not a map is left alone.
void Document::push_field(cbor::Value& target, std::string key, cbor::Value value) {
  if (!target.is_map()) return;
  target.as_map().emplace_back(cbor::Value::text(std::move(key)), std::move(value));
}

Result<Bytes, CborError> Document::hashable_bytes() const {
  // Holds pointers into the document's own entries, so the map must not change before the encoding
  // is done.
  std::vector<const cbor::Entry*> kept;
  kept.reserve(entries().size());
  for (const auto& entry : entries()) {
    if (!text_key_in(entry.first, kUnhashedKeys)) kept.push_back(&entry);
  }
  return canonical_map_bytes(kept);
}

Result<Hash, CborError> Document::content_hash() const {
  auto bytes = hashable_bytes();
  // An encoding failure, such as a document over the size limit, is passed on and no digest is
  // made.
  if (!bytes) return err(std::move(bytes).error());
  return sha256_digest(bytes.value());
}

// Takes the map by value and returns it, so a chain of calls can move one map along without
// copying it. Duplicate keys are not checked.
cbor::Map cbor_map_push(cbor::Map entries, std::string key, cbor::Value value) {
  entries.emplace_back(cbor::Value::text(std::move(key)), std::move(value));
  return entries;
}

cbor::Map cbor_map_push_hash(cbor::Map entries, const Hash& hash) {
  return cbor_map_push(std::move(entries), "hash",
                       cbor::Value::bytes(Bytes(hash.bytes().begin(), hash.bytes().end())));
}

// A create intent names the type, an edit names the root, and both carry the time. The canonical
// encoding gives equal intents equal bytes, which a signature check needs; renaming a key here
// would change what was signed.
Result<Bytes, CborError> signing_payload(const Intent& intent) {
  cbor::Map m;
  if (intent.kind == Intent::Kind::Create) {
    m = cbor_map_push(std::move(m), "intent", cbor::Value::text("create"));
    m = cbor_map_push(std::move(m), "type", cbor::Value::text(intent.type));
  } else {
    m = cbor_map_push(std::move(m), "intent", cbor::Value::text("edit"));
    m = cbor_map_push(std::move(m), "root",
                      cbor::Value::bytes(Bytes(intent.root.bytes().begin(), intent.root.bytes().end())));
  }
  m = cbor_map_push(std::move(m), "time", cbor::Value::integer(intent.time));
  return to_canonical_cbor_consuming(cbor::Value::map(std::move(m)));
}

cbor::Value Signature::to_cbor() const {
  cbor::Map m;
  m = cbor_map_push(std::move(m), "uid", cbor::Value::bytes(uid));
  m = cbor_map_push(std::move(m), "algo", cbor::Value::text(algo));
  m = cbor_map_push(std::move(m), "sign", cbor::Value::bytes(sign));
  // Absent optional parts are left out rather than written as null.
  if (signer_id) m = cbor_map_push(std::move(m), "signerId", cbor::Value::bytes(*signer_id));
  if (claim) m = cbor_map_push(std::move(m), "claim", cbor::Value::bytes(*claim));
  return cbor::Value::map(std::move(m));
}

// An explicit root comes first, then prev. An entry with neither is its own root, named by the
// digest of the bytes exactly as passed in, not of a re-encoding.
Result<Hash, StoreError> envelope_root(std::span<const std::uint8_t> entry) {
  auto doc = Document::from_cbor(entry);
  if (!doc) return err(StoreError(std::move(doc).error()));
  if (auto root = doc->root()) return *root;
  if (auto prev = doc->prev()) return *prev;
  return sha256_digest(entry);
}

std::uint64_t now_millis() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  // Whole seconds and the remainder are converted apart, and the fraction is cut off: 1.2349 s
  // gives 1000 + 234 = 1234.
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace velk::document
