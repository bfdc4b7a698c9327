/*
 * Matches an edit filter against a CBOR document and supplies the path and equality helpers this
 * rests on. match_filter takes the predicates in order and stops at the first failure, while
 * match_eq walks one dotted path down the document. Where that walk meets an array at a segment
 * that is no index, it searches the elements and records the array's path with the position that
 * matched. Those records are what later turns "$" in an update path into a number. Two equalities
 * are in play: exact_equal goes by stored entry order, filter_value_eq lets map entries stand in
 * another order.
 */
#include "velk/document/editing/filter.h"

#include <fmt/format.h>

#include <limits>

namespace velk::document {

FilterPredicate FilterPredicate::eq(std::string path, cbor::Value value) {
  FilterPredicate p;
  p.kind = Kind::Eq;
  p.path = std::move(path);
  p.value = std::move(value);
  return p;
}

FilterPredicate FilterPredicate::is_null(std::string path) {
  FilterPredicate p;
  p.kind = Kind::IsNull;
  p.path = std::move(path);
  return p;
}

FilterPredicate FilterPredicate::has_key(std::string path, std::string key) {
  FilterPredicate p;
  p.kind = Kind::HasKey;
  p.path = std::move(path);
  p.key = std::move(key);
  return p;
}

FilterPredicate FilterPredicate::in(std::string path, std::vector<cbor::Value> values) {
  FilterPredicate p;
  p.kind = Kind::In;
  p.path = std::move(path);
  p.values = std::move(values);
  return p;
}

namespace {

std::string quoted(std::string_view s) { return cbor::diagnostic(cbor::Value::text(std::string(s))); }

}  // namespace

// Text form of a predicate for messages; match_filter quotes it when it refuses a kind it does not
// support. Paths and keys are written as CBOR text, the same way as the operands.
std::string FilterPredicate::debug() const {
  switch (kind) {
    case Kind::Eq:
      return fmt::format("Eq({}, {})", quoted(path), cbor::diagnostic(value));
    case Kind::IsNull:
      return fmt::format("IsNull({})", quoted(path));
    case Kind::HasKey:
      return fmt::format("HasKey({}, {})", quoted(path), quoted(key));
    case Kind::In: {
      std::string list;
      for (const auto& v : values) {
        if (!list.empty()) list += ", ";
        list += cbor::diagnostic(v);
      }
      return fmt::format("In({}, [{}])", quoted(path), list);
    }
  }
  return {};
}

// Cuts at each full stop and keeps empty segments: "a..b" gives "a", "", "b", and an empty path
// gives one empty segment, so the result is never empty. The segments are views into the argument,
// whose characters must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Only the canonical decimal form is an index: "0" and "10" are, "01", "-1" and "" are not. A
// segment refused here makes match_eq search the elements instead of picking one.
std::optional<std::uint64_t> array_index(std::string_view segment) {
  if (segment.empty() || (segment.size() > 1 && segment[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, d = 5 still fits and
    // gives the largest 64-bit value, while d = 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Strict equality, used for change detection and conditions as well as filters. Kinds must agree
// at every depth, so an integer never equals a float of the same value.
bool exact_equal(const cbor::Value& a, const cbor::Value& b) {
  using K = cbor::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Float:
      // Floating-point comparison: NaN differs from itself, so a value that holds one is not equal
      // even to its own copy.
      return a.as_float() == b.as_float();
    case K::Tag:
      return a.as_tag().number() == b.as_tag().number() &&
             exact_equal(a.as_tag().inner(), b.as_tag().inner());
    case K::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!exact_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case K::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      // Entries are compared position by position, so the same entries in another stored order
      // count as different.
      for (size_t i = 0; i < x.size(); ++i) {
        if (!exact_equal(x[i].first, y[i].first) || !exact_equal(x[i].second, y[i].second)) {
          return false;
        }
      }
      return true;
    }
    default:
      return a == b;  // integers, bytes, text, bool, null: no float inside
  }
}

// Equality for the end of a filter path. {"a": 1, "b": 2} equals {"b": 2, "a": 1} here but not
// under exact_equal; arrays still compare in order, and the looser rule holds for maps nested in
// arrays and maps.
bool filter_value_eq(const cbor::Value& a, const cbor::Value& b) {
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!filter_value_eq(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_map() && b.is_map()) {
    const auto& x = a.as_map();
    const auto& y = b.as_map();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      bool found = false;
      for (const auto& [k2, v2] : y) {
        if (filter_value_eq(k, k2) && filter_value_eq(v, v2)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // Scalars, tags and values of unlike kinds end up here, so a map inside a tag is again compared
  // in stored order.
  return exact_equal(a, b);
}

namespace {

// With a repeated key the first entry wins. The result points into the map and lives only as long
// as it does.
const cbor::Value* first_text_entry(const cbor::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

std::string join(const std::vector<std::string_view>& segs, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += segs[i];
  }
  return out;
}

// One element of an element search: maps by key, arrays by index only.
const cbor::Value* walk_element(const cbor::Value& start, const std::vector<std::string_view>& segs,
                                size_t from) {
  // Starts at segment `from`, the one that was no index for the outer array. A nested array met on
  // the way must be given an index; it does not start a second search, so one predicate records at
  // most one position.
  const cbor::Value* cur = &start;
  for (size_t i = from; i < segs.size(); ++i) {
    if (cur->is_map()) {
      cur = first_text_entry(cur->as_map(), segs[i]);
      if (!cur) return nullptr;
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

// Checks one Eq predicate; appends a match when it went through an element
// search.
Result<void, FilterError> match_eq(const cbor::Value& document, const FilterPredicate& p,
                                   std::vector<PositionalMatch>& matches) {
  const auto segs = split_path(p.path);
  const cbor::Value* cur = &document;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (cur->is_map()) {
      cur = first_text_entry(cur->as_map(), segs[i]);
      if (!cur) {
        return err(FilterError::mismatch(fmt::format("'{}' does not match: no field '{}'", p.path, segs[i])));
      }
    } else if (cur->is_array()) {
      const auto& arr = cur->as_array();
      // An index selects its element directly and records no match, so a filter on "items.0.id"
      // gives "$" nothing to resolve against.
      if (auto idx = array_index(segs[i])) {
        if (*idx >= arr.size()) {
          return err(FilterError::mismatch(
              fmt::format("'{}' does not match: index {} out of range", p.path, *idx)));
        }
        cur = &arr[*idx];
        continue;
      }
      std::string prefix = join(segs, i);
      // Takes the first matching element. For path "items.id" the prefix is "items" and each
      // element is walked from "id"; if the element at position 2 is the first to hold the value,
      // {"items", 2} is recorded. The walk has already used up the remaining segments, so the
      // predicate is finished here.
      for (size_t e = 0; e < arr.size(); ++e) {
        const cbor::Value* reached = walk_element(arr[e], segs, i);
        // The search compares with exact_equal, so a map operand must match in entry order too,
        // unlike the comparison at the end of a direct path.
        if (reached && exact_equal(*reached, p.value)) {
          matches.push_back({std::move(prefix), e});
          return {};
        }
      }
      return err(FilterError::mismatch(
          fmt::format("'{}' does not match: no element of '{}' matches", p.path, prefix)));
    } else {
      return err(FilterError::mismatch(
          fmt::format("'{}' does not match: '{}' traverses a non-container", p.path, segs[i])));
    }
  }
  if (!filter_value_eq(*cur, p.value)) {
    return err(FilterError::mismatch(fmt::format("'{}' does not match", p.path)));
  }
  return {};
}

}  // namespace

// All predicates must hold. The matches come back in filter order, which matters because the first
// one recorded for an array decides its "$". A document mismatch and an unsupported predicate are
// reported as different kinds of error.
Result<std::vector<PositionalMatch>, FilterError> match_filter(const cbor::Value& document,
                                                               const EditFilter& filter) {
  std::vector<PositionalMatch> matches;
  for (const auto& p : filter) {
    if (p.kind != FilterPredicate::Kind::Eq) {
      return err(FilterError::invalid(
          fmt::format("edit filters support only equality predicates, got {}", p.debug())));
    }
    // A predicate on "hash" is not compared with the document and adds no match. The kind check
    // comes first, so a non-equality predicate on "hash" is still refused.
    if (p.path == "hash") continue;
    auto r = match_eq(document, p, matches);
    if (!r) return err(std::move(r).error());
  }
  return matches;
}

// Plain lookup through maps only: a segment that lands on an array gives null, even when it is a
// number. An empty path looks for an entry with the empty key and does not return the value
// itself.
const cbor::Value* lookup_field(const cbor::Value& value, std::string_view path) {
  const cbor::Value* cur = &value;
  for (auto seg : split_path(path)) {
    if (!cur->is_map() || cur->as_map().empty()) return nullptr;
    cur = first_text_entry(cur->as_map(), seg);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace velk::document
