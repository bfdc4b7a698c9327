/*
 * Applies an update to a CBOR document and yields the changed copy, or no document when the update
 * deletes it. Each operator splits its dotted path, walks to the container of the last segment and
 * edits that entry in place in the one working copy, so later operators see what earlier ones did.
 * A path that leads nowhere leaves the document as it is without an error. Failures come only from
 * increments, pushes and set additions that meet a value of the wrong kind or range, and they
 * discard the copy.
 */
#include "velk/document/editing/apply.h"

#include <fmt/format.h>

#include <limits>

#include "velk/document/editing/filter.h"

namespace velk::document {

namespace {

using Segments = std::vector<std::string_view>;

// Entries with non-text keys are passed over, and of duplicate keys only the first is found, so
// reads and writes of a key agree on one entry. The pointer leads into the map itself: appending
// to or erasing from the map may invalidate it.
cbor::Value* first_entry(cbor::Map& map, std::string_view key) {
  for (auto& [k, v] : map) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// Walks `segs` from `doc`: maps by their first entry with the key, arrays by
// an index below their length (never extended). With `create`, a missing
// key gets an empty map, appended; creation starts only once every existing
// value has been passed, so a walk that fails has created nothing.
cbor::Value* walk(cbor::Value& doc, const Segments& segs, size_t count, bool create) {
  cbor::Value* cur = &doc;
  for (size_t i = 0; i < count; ++i) {
    if (cur->is_map()) {
      cbor::Value* next = first_entry(cur->as_map(), segs[i]);
      if (!next) {
        if (!create) return nullptr;
        auto& m = cur->as_map();
        m.emplace_back(cbor::Value::text(std::string(segs[i])), cbor::Value::map());
        // Taken only after the append, from the entry in its final place. The new map is empty, so
        // every further segment is missing too and gets its own map.
        next = &m.back().second;
      }
      cur = next;
    } else if (cur->is_array()) {
      auto idx = array_index(segs[i]);
      if (!idx || *idx >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The map holding the path's last segment (resolve_path_segments when
// creating, lookup_path otherwise).
cbor::Map* parent_map(cbor::Value& doc, const Segments& segs, bool create) {
  // `segs` must hold at least one segment, or the count would wrap around.
  cbor::Value* p = walk(doc, segs, segs.size() - 1, create);
  return p && p->is_map() ? &p->as_map() : nullptr;
}

// Gives null for a missing path and for a value that is not an array, so pulls from either do
// nothing, where a push onto a non-array is an error.
cbor::Value* existing_array_field(cbor::Value& doc, const std::string& path) {
  const auto segs = split_path(path);
  cbor::Map* parent = parent_map(doc, segs, false);
  if (!parent) return nullptr;
  cbor::Value* field = first_entry(*parent, segs.back());
  return field && field->is_array() ? field : nullptr;
}

bool contains_eq(const cbor::Array& arr, const cbor::Value& v) {
  for (const auto& e : arr) {
    if (filter_value_eq(e, v)) return true;
  }
  return false;
}

// An element matches a field-match operand when every entry's dotted key
// reaches a value equal to the entry's value; the empty operand matches
// every element.
bool matches_fields(const cbor::Value& element, const cbor::Map& fields) {
  if (fields.empty()) return true;
  if (!element.is_map()) return false;
  for (const auto& [k, v] : fields) {
    if (!k.is_text()) return false;
    const cbor::Value* reached = lookup_field(element, k.as_text());
    if (!reached || !filter_value_eq(*reached, v)) return false;
  }
  return true;
}

template <typename Pred>
void remove_if(cbor::Array& arr, Pred pred) {
  // Kept elements stay in their order. The predicate sees each element before it is moved from.
  cbor::Array kept;
  kept.reserve(arr.size());
  for (auto& e : arr) {
    if (!pred(e)) kept.push_back(std::move(e));
  }
  arr = std::move(kept);
}

Result<void, OperatorError> apply_inc(cbor::Value& doc, const std::string& path, std::int64_t amount) {
  const auto segs = split_path(path);
  cbor::Map* parent = parent_map(doc, segs, true);
  // A path blocked by a scalar, or one whose parent is an array, counts as success and changes
  // nothing.
  if (!parent) return {};
  cbor::Value* field = first_entry(*parent, segs.back());
  if (!field) {
    map_set_field(*parent, segs.back(), cbor::Value::integer(amount));
    return {};
  }
  if (!field->is_integer()) return err(OperatorError::inc_non_numeric(path));
  // A stored value or a sum outside i64 is refused rather than wrapped.
  const cbor::Integer current = field->as_integer();
  // The stored value is checked as well as the sum: 9223372036854775808 with an amount of -1 would
  // give a sum that fits, yet it is refused.
  const cbor::Integer sum = current + amount;
  if (current < std::numeric_limits<std::int64_t>::min() || current > std::numeric_limits<std::int64_t>::max() ||
      sum < std::numeric_limits<std::int64_t>::min() || sum > std::numeric_limits<std::int64_t>::max()) {
    return err(OperatorError::invalid(fmt::format("$inc.{} result doesn't fit in i64", path)));
  }
  *field = cbor::Value::integer(sum);
  return {};
}

void apply_set(cbor::Value& doc, const std::string& path, const cbor::Value& value) {
  const auto segs = split_path(path);
  cbor::Value* parent = walk(doc, segs, segs.size() - 1, true);
  if (!parent) return;
  if (parent->is_map()) {
    map_set_field(parent->as_map(), segs.back(), value);
  } else if (parent->is_array()) {
    // An existing element by index ("tags.1"), as diffs produce them.
    auto idx = array_index(segs.back());
    // An index equal to the length is ignored: on a two-element array "tags.1" replaces the last
    // element and "tags.2" does nothing.
    if (idx && *idx < parent->as_array().size()) parent->as_array()[*idx] = value;
  }
}

void apply_unset(cbor::Value& doc, const std::string& path) {
  const auto segs = split_path(path);
  cbor::Map* parent = parent_map(doc, segs, false);
  if (!parent) return;
  for (auto it = parent->begin(); it != parent->end(); ++it) {
    if (it->first.is_text() && it->first.as_text() == segs.back()) {
      parent->erase(it);
      // Must return here, as the erase invalidates the iterator the loop would advance. Parents
      // left empty stay in the document.
      return;
    }
  }
}

void apply_pull(cbor::Value& doc, const std::string& path, const cbor::Value& operand) {
  cbor::Value* field = existing_array_field(doc, path);
  if (!field) return;
  // A map operand is a field match, not an equality test: {id: 7} also removes {id: 7, name: "a"},
  // and an empty map empties the array.
  if (operand.is_map()) {
    remove_if(field->as_array(), [&](const cbor::Value& e) { return matches_fields(e, operand.as_map()); });
  } else {
    remove_if(field->as_array(), [&](const cbor::Value& e) { return filter_value_eq(e, operand); });
  }
}

void apply_pull_all(cbor::Value& doc, const std::string& path, const std::vector<cbor::Value>& values) {
  cbor::Value* field = existing_array_field(doc, path);
  if (!field) return;
  // Operands are compared as whole values here, so a map among them is not a field match as it is
  // in apply_pull.
  remove_if(field->as_array(), [&](const cbor::Value& e) {
    for (const auto& v : values) {
      if (filter_value_eq(e, v)) return true;
    }
    return false;
  });
}

Result<void, OperatorError> apply_push(cbor::Value& doc, const std::string& path, const cbor::Value& value) {
  const auto segs = split_path(path);
  cbor::Map* parent = parent_map(doc, segs, true);
  if (!parent) return {};
  cbor::Value* field = first_entry(*parent, segs.back());
  if (!field) {
    map_set_field(*parent, segs.back(), cbor::Value::array({value}));
  } else if (field->is_array()) {
    // Duplicates are kept, and a value that is itself an array goes in as one element.
    field->as_array().push_back(value);
  } else {
    return err(OperatorError::push_non_array(path));
  }
  return {};
}

Result<void, OperatorError> apply_add_to_set(cbor::Value& doc, const std::string& path,
                                             const AddToSetItems& items) {
  const auto segs = split_path(path);
  cbor::Map* parent = parent_map(doc, segs, true);
  if (!parent) return {};
  cbor::Value* field = first_entry(*parent, segs.back());
  if (field && !field->is_array()) return err(OperatorError::add_to_set_non_array(path));
  // The array is moved out, so the type check has to come first and nothing may return before it
  // is put back below.
  cbor::Array arr = field ? std::move(field->as_array()) : cbor::Array{};
  for (const auto& v : items.values) {
    // Tested against the growing array, so repeats among the new values are dropped too: [1] with
    // 2, 2, 1 gives [1, 2]. Duplicates already stored remain.
    if (!contains_eq(arr, v)) arr.push_back(v);
  }
  if (field) {
    field->as_array() = std::move(arr);
  } else {
    // Reached with no values as well, which leaves a new empty array.
    map_set_field(*parent, segs.back(), cbor::Value::array(std::move(arr)));
  }
  return {};
}

}  // namespace

// Overwriting keeps the entry's position in the map; a new key goes to the end.
void map_set_field(cbor::Map& map, std::string_view key, cbor::Value value) {
  if (cbor::Value* existing = first_entry(map, key)) {
    *existing = std::move(value);
  } else {
    map.emplace_back(cbor::Value::text(std::string(key)), std::move(value));
  }
}

Result<std::optional<cbor::Value>, OperatorError> apply_update(const cbor::Value& document,
                                                               const Update& update) {
  // A deletion wins over every other operator in the same update.
  if (update.is_delete) return std::optional<cbor::Value>();
  cbor::Value doc = document;
  // The order of the operators is part of the result: with n at 1, an increment by 1 and a set to
  // 5 give 5, and a field that is unset and pushed to ends as an array of the pushed values alone.
  for (const auto& [path, amount] : update.inc) {
    if (auto r = apply_inc(doc, path, amount); !r) return err(std::move(r).error());
  }
  for (const auto& [path, value] : update.set) apply_set(doc, path, value);
  for (const auto& path : update.unset) apply_unset(doc, path);
  for (const auto& [path, operand] : update.pull) apply_pull(doc, path, operand);
  for (const auto& [path, values] : update.pull_all) apply_pull_all(doc, path, values);
  for (const auto& [path, value] : update.push) {
    if (auto r = apply_push(doc, path, value); !r) return err(std::move(r).error());
  }
  for (const auto& [path, items] : update.add_to_set) {
    if (auto r = apply_add_to_set(doc, path, items); !r) return err(std::move(r).error());
  }
  return std::optional<cbor::Value>(std::move(doc));
}

}  // namespace velk::document
