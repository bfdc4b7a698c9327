// Document: a CBOR map with reserved top-level keys; its accessors, content
// hash, claims (signing payloads), signature entries and log-entry roots.
// Documents are plain values; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/hex.h"

namespace velk::document {

// Invariant: the inner value is always a map. Lookups by name compare text
// keys only and take the first matching entry; an entry of the wrong kind
// reads as absent.
class Document {
 public:
  Document() : map_(cbor::Value::map()) {}  // the empty map

  static Result<Document, DocumentError> from_cbor(std::span<const std::uint8_t> bytes);
  static Result<Document, DocumentError> from_value(cbor::Value value);

  const cbor::Value& value() const { return map_; }
  const cbor::Map& entries() const { return map_.as_map(); }
  cbor::Value into_value() && { return std::move(map_); }

  const cbor::Value* get(std::string_view key) const;
  // Replaces the first entry of `key` in place, else appends (key, value).
  void set(std::string_view key, cbor::Value value);

  std::optional<Bytes> uid() const;
  std::optional<Hash> root() const;
  std::optional<Hash> prev() const;
  std::optional<Hash> parent() const;
  std::optional<std::uint64_t> time() const;
  std::optional<std::string> doc_type() const;
  std::optional<Bytes> bytes_field(std::string_view key) const;

  void set_type(std::string type);
  void set_uid(Bytes uid);

  // Copy of the first "write" entry when it is a map, else the empty map.
  cbor::Value write_settings() const;
  Document with_hash(const Hash& hash) const;
  // The entries without the reserved keys and without `extra` keys; entries
  // with non-text keys stay. Returns a map.
  cbor::Value user_fields(std::span<const std::string> extra) const;

  // Appends (key, value) when `target` is a map; otherwise drops the value.
  static void push_field(cbor::Value& target, std::string key, cbor::Value value);

  // Canonical CBOR of the top-level entries except _id, signed, hash, luid.
  Result<Bytes, CborError> hashable_bytes() const;
  // SHA-256 of hashable_bytes().
  Result<Hash, CborError> content_hash() const;

  // Share settings (see share.h).
  bool share_inherits_parent() const;
  bool is_shared_with(std::span<const std::uint8_t> uid, std::string_view user) const;

  friend bool operator==(const Document& a, const Document& b) { return a.map_ == b.map_; }

 private:
  explicit Document(cbor::Value map) : map_(std::move(map)) {}
  cbor::Value map_;
};

// Appends (text key, value) without looking for an existing entry.
cbor::Map cbor_map_push(cbor::Map entries, std::string key, cbor::Value value);
// Appends ("hash", the 32 bytes).
cbor::Map cbor_map_push_hash(cbor::Map entries, const Hash& hash);

// What a signer declares about a document.
struct Intent {
  enum class Kind { Create, Edit };
  Kind kind = Kind::Create;
  std::string type;  // Create
  Hash root;         // Edit
  std::int64_t time = 0;

  static Intent create(std::string type, std::int64_t time) { return {Kind::Create, std::move(type), {}, time}; }
  static Intent edit(const Hash& root, std::int64_t time) { return {Kind::Edit, {}, root, time}; }
};

// The claim bytes: canonical {"intent", "type"|"root", "time"}.
Result<Bytes, CborError> signing_payload(const Intent& intent);

// A signature as the store records it.
struct Signature {
  Bytes uid;
  std::string algo;
  Bytes sign;
  std::optional<Bytes> signer_id;  // "signerId"
  std::optional<Bytes> claim;

  // {"uid", "algo", "sign", ["signerId"], ["claim"]} in that order.
  cbor::Value to_cbor() const;
  bool operator==(const Signature&) const = default;
};

// Root of a log entry: its "root", else its "prev", else (a genesis) the
// SHA-256 of the bytes as received.
Result<Hash, StoreError> envelope_root(std::span<const std::uint8_t> entry);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_millis();

}  // namespace velk::document
