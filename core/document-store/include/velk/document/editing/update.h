// Update documents ($set, $unset, $inc, ...): the parsed form, its parser and
// serialiser, and the change list that the write check judges.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/errors.h"

namespace velk::document {

// The operand of one $addToSet entry: a single value or the values of an
// "$each" array.
struct AddToSetItems {
  enum class Kind : std::uint8_t { Single, Each };
  Kind kind = Kind::Single;
  std::vector<cbor::Value> values;  // Single: exactly one

  static AddToSetItems single(cbor::Value v);
  static AddToSetItems each(std::vector<cbor::Value> vs);
  bool operator==(const AddToSetItems&) const = default;
};

// Maps are keyed by path in ascending byte order and own their operands.
template <typename T>
using PathMap = std::map<std::string, T>;

struct Update {
  std::vector<std::string> unset;  // list order; duplicates stay
  PathMap<cbor::Value> set;
  PathMap<std::int64_t> inc;
  PathMap<cbor::Value> push;
  PathMap<cbor::Value> pull;
  PathMap<std::vector<cbor::Value>> pull_all;
  PathMap<AddToSetItems> add_to_set;
  bool is_delete = false;   // "$delete": true
  bool is_restore = false;  // "$restore": true

  // The update document as written into the edit log; parse_update of it
  // gives an equal Update.
  cbor::Value to_cbor() const;
  bool empty() const;
  bool operator==(const Update&) const = default;
};

// Parses an update document. Fails with OperatorError::Invalid; the first
// failure ends parsing.
Result<Update, OperatorError> parse_update(const cbor::Value& update);

// Replaces "@" by "$" and ":" by "." in the operator keys of the update and
// in the path keys of each operator's argument map. Keys of maps inside
// operand values are user data and stay as given.
cbor::Value normalize_update_keys(const cbor::Value& update);

// The (path, operand) pairs of one operator's argument, in map order.
Result<std::vector<std::pair<std::string, cbor::Value>>, OperatorError> parse_operator_paths(
    const cbor::Value& argument, std::string_view op);

cbor::Value path_map_to_cbor(const PathMap<cbor::Value>& map);

enum class ChangeKind : std::uint8_t { Set, Delete, ArrayAdd, ArrayRemove };

// "Set", "Delete", "ArrayAdd", "ArrayRemove".
std::string_view change_kind_name(ChangeKind kind);

struct FieldChange {
  std::string path;  // "a.b" for map keys, "tags[2]" for array elements
  ChangeKind kind = ChangeKind::Set;
  bool operator==(const FieldChange&) const = default;
};

// Every place where `next` differs from `old`, so that the write check can
// judge each one. Arrays compare as multisets: an element with no unmatched
// equal on the other side is an ArrayRemove/ArrayAdd; elements that stayed
// but changed their order add a Set of the array. A change among non-text
// keys is a Set of the map holding them.
std::vector<FieldChange> changed_paths(const cbor::Value& old, const cbor::Value& next);

// Recursive worker of changed_paths; appends to `out`.
void collect_changes(const cbor::Value& old, const cbor::Value& next, const std::string& path,
                     std::vector<FieldChange>& out);

}  // namespace velk::document
