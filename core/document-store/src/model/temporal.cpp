/*
 * Compares two states of an array field, matching its elements by a key entry, and turns the
 * difference into row operations. Elements that vanished or changed are archived, and elements
 * that are new or changed are inserted. Content is compared in canonical form, so the order of map
 * entries makes no difference. An inserted row is the element itself plus its hash, document hash,
 * time of addition and, if known, the actor.
 */
#include <algorithm>

#include <fmt/format.h>

#include "velk/cbor/canonical.h"
#include "velk/document/cbor.h"
#include "velk/document/render.h"

namespace velk::document {

// Elements that are not maps or lack the key are left out, so they never become rows. Duplicate
// keys stay, in array order.
std::vector<std::pair<cbor::Value, cbor::Value>> items_by_key(const cbor::Value& value,
                                                               std::string_view key) {
  std::vector<std::pair<cbor::Value, cbor::Value>> out;
  if (!value.is_array()) return out;
  for (const auto& element : value.as_array()) {
    if (!element.is_map()) continue;
    if (const cbor::Value* k = element.find(key)) out.emplace_back(*k, element);
  }
  return out;
}

// Sorts map entries by their encoded key at every depth, so {"b": 1, "a": 2} and {"a": 2, "b": 1}
// become equal. Arrays keep their order, which is part of their content.
cbor::Value canonical_value(const cbor::Value& value) {
  if (value.is_array()) {
    cbor::Array out;
    out.reserve(value.as_array().size());
    for (const auto& e : value.as_array()) out.push_back(canonical_value(e));
    return cbor::Value::array(std::move(out));
  }
  if (!value.is_map()) return value;
  std::vector<std::pair<Bytes, cbor::Entry>> keyed;
  for (const auto& [k, v] : value.as_map()) {
    auto enc = document::to_canonical_cbor(k);
    if (!enc) continue;  // a key that cannot be encoded is left out
    keyed.emplace_back(std::move(enc).value(), cbor::Entry{k, canonical_value(v)});
  }
  // The sort is stable, so entries with the same key keep their relative order and the result does
  // not vary.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return cbor::key_bytes_less(a.first, b.first);
  });
  cbor::Map out;
  out.reserve(keyed.size());
  for (auto& [enc, entry] : keyed) out.push_back(std::move(entry));
  return cbor::Value::map(std::move(out));
}

namespace {

using Items = std::vector<std::pair<cbor::Value, cbor::Value>>;

// With duplicate keys, the first element stands for them all in the comparison.
const cbor::Value* first_with_key(const Items& items, const cbor::Value& key) {
  for (const auto& [k, e] : items) {
    if (k == key) return &e;
  }
  return nullptr;
}

bool same_content(const cbor::Value& a, const cbor::Value& b) {
  return canonical_value(a) == canonical_value(b);
}

// Overwrites an existing entry instead of adding a second one with the same key. `map` has to be a
// map.
void set_entry(cbor::Value& map, std::string_view key, cbor::Value value) {
  if (cbor::Value* slot = map.find(key)) {
    *slot = std::move(value);
  } else {
    map.as_map().emplace_back(cbor::Value::text(std::string(key)), std::move(value));
  }
}

Result<TemporalInsert, std::string> make_insert(const TemporalField& field, const Hash& root,
                                                const cbor::Value& key, const cbor::Value& element,
                                                std::int64_t time, const std::optional<Bytes>& actor) {
  auto key_bytes = document::to_canonical_cbor(key);
  if (!key_bytes) return err(fmt::format("temporal key encode: {}", key_bytes.error().display()));
  auto item_bytes = document::to_canonical_cbor(element);
  if (!item_bytes) return err(fmt::format("temporal item encode: {}", item_bytes.error().display()));
  auto time_bytes = document::to_canonical_cbor(cbor::Value::integer(time));
  if (!time_bytes) return err(fmt::format("temporal time encode: {}", time_bytes.error().display()));

  // The row hash covers the root, key, item and time in this order. The actor is not part of it.
  // Changing the order or the parts would give the same item a different hash.
  Bytes hashed(root.bytes().begin(), root.bytes().end());
  hashed.insert(hashed.end(), key_bytes->begin(), key_bytes->end());
  hashed.insert(hashed.end(), item_bytes->begin(), item_bytes->end());
  hashed.insert(hashed.end(), time_bytes->begin(), time_bytes->end());
  Hash digest = sha256_digest(hashed);
  Bytes item_hash(digest.bytes().begin(), digest.bytes().end());

  if (!element.is_map()) return err(std::string("temporal item must be an object"));
  // Works on a copy, since the caller's element stays as it is. The hash above was taken over the
  // element before these entries were set, so it does not depend on them.
  cbor::Value row = element;
  set_entry(row, "hash", cbor::Value::bytes(std::move(item_hash)));
  set_entry(row, "docHash", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
  set_entry(row, "addedAt", cbor::Value::integer(time));
  if (actor) set_entry(row, "addedBy", cbor::Value::bytes(*actor));
  return TemporalInsert{field.table, std::move(row)};
}

}  // namespace

// If ids 1 and 2 become 2 and 3, with 2 changed, the result is archive 1, archive 2, insert 2,
// insert 3. An element with the same content on both sides gives no operation. A null state counts
// as an empty list.
Result<std::vector<RenderOp>, PersistenceError> temporal_field_ops(
    const TemporalField& field, const Hash& root, const cbor::Value* previous,
    const cbor::Value* current, std::int64_t time, const std::optional<Bytes>& actor) {
  Items before = previous ? items_by_key(*previous, field.key) : Items{};
  Items after = current ? items_by_key(*current, field.key) : Items{};

  std::vector<RenderOp> ops;
  // Archives come before inserts: a changed item keeps its key, and applied the other way round
  // the archive could also hit the row just added.
  for (const auto& [k, e] : before) {
    const cbor::Value* now = first_with_key(after, k);
    if (now && same_content(*now, e)) continue;
    ops.emplace_back(TemporalArchive{field.table, root, field.key, k, time, actor});
  }
  for (const auto& [k, e] : after) {
    const cbor::Value* was = first_with_key(before, k);
    if (was && same_content(*was, e)) continue;
    auto insert = make_insert(field, root, k, e, time, actor);
    // An element that cannot be encoded fails the whole field, and the archives already gathered
    // are dropped with it.
    if (!insert) return err(PersistenceError::backend(insert.error()));
    ops.emplace_back(std::move(insert).value());
  }
  return ops;
}

}  // namespace velk::document
