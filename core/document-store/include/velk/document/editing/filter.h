// Edit filters and the value comparisons shared by the update language:
// path splitting, exact and filter equality, and dotted field lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/errors.h"

namespace velk::document {

// One predicate over a document field. Only Eq takes part in edit filters;
// the others exist for the store's queries.
struct FilterPredicate {
  enum class Kind : std::uint8_t { Eq, IsNull, HasKey, In };
  Kind kind = Kind::Eq;
  std::string path;
  cbor::Value value;                // Eq
  std::string key;                  // HasKey
  std::vector<cbor::Value> values;  // In

  static FilterPredicate eq(std::string path, cbor::Value value);
  static FilterPredicate is_null(std::string path);
  static FilterPredicate has_key(std::string path, std::string key);
  static FilterPredicate in(std::string path, std::vector<cbor::Value> values);

  // Variant name and fields, e.g. IsNull("a.b") or Eq("title", "x").
  std::string debug() const;
};

using EditFilter = std::vector<FilterPredicate>;

// Where an equality predicate matched an element of an array it searched;
// lets a positional `$` segment stand for that element.
struct PositionalMatch {
  std::string path;  // dotted path of the array
  std::size_t index = 0;
  bool operator==(const PositionalMatch&) const = default;
};

// Checks every predicate against the stored state; the "hash" Eq is skipped
// (the edit checks it itself). Yields one match per element search.
Result<std::vector<PositionalMatch>, FilterError> match_filter(const cbor::Value& document,
                                                               const EditFilter& filter);

// Splits at every full stop, keeping empty segments ("" is one segment).
std::vector<std::string_view> split_path(std::string_view path);

// A segment's array index: ASCII digits, no leading 0 unless "0", fits u64.
std::optional<std::uint64_t> array_index(std::string_view segment);

// Same kind and content; maps and arrays in order; an integer never equals a
// float; floats by IEEE equality (NaN equals nothing, 0.0 equals -0.0).
bool exact_equal(const cbor::Value& a, const cbor::Value& b);

// As exact_equal, except that maps (at any depth reached through arrays and
// maps) compare as sets of entries, in any order.
bool filter_value_eq(const cbor::Value& a, const cbor::Value& b);

// Walks the dotted path through non-empty maps only (first entry with the
// text key); arrays are never indexed. Null when nothing is reached.
const cbor::Value* lookup_field(const cbor::Value& value, std::string_view path);

}  // namespace velk::document
