#include "velk/document/editing/diff.h"

#include <fmt/format.h>

#include "velk/document/editing/filter.h"

namespace velk::document {

namespace {

// Child paths are always joined with a full stop, so a nested empty key is
// addressed as "a." (the segment after the dot is the empty key).
void rebase(ValueDiff& into, const std::string& prefix, ValueDiff&& child, size_t& count) {
  for (auto& [path, value] : child.sets) {
    into.sets.emplace_back(fmt::format("{}.{}", prefix, path), std::move(value));
    ++count;
  }
  for (auto& path : child.deletes) {
    into.deletes.push_back(fmt::format("{}.{}", prefix, path));
    ++count;
  }
}

// A key that a path cannot name as it is: the log's key normalisation would
// read "a:b" as "a.b", a full stop splits the key, and "$" is positional.
bool addressable(const std::string& key) {
  return key != "$" && key.find_first_of(".:@") == std::string::npos;
}

}  // namespace

std::optional<ValueDiff> diff_values(const cbor::Value& old, const cbor::Value& next,
                                     std::size_t max_changes, std::size_t max_depth,
                                     std::size_t depth) {
  if (depth >= max_depth) return std::nullopt;
  if (exact_equal(old, next)) return ValueDiff{};
  ValueDiff out;
  size_t count = 0;
  if (old.is_array() && next.is_array()) {
    const auto& a = old.as_array();
    const auto& b = next.as_array();
    if (a.size() != b.size()) return std::nullopt;
    for (size_t i = 0; i < a.size(); ++i) {
      auto child = diff_values(a[i], b[i], max_changes, max_depth, depth + 1);
      if (!child) {
        out.sets.emplace_back(std::to_string(i), b[i]);
        ++count;
      } else {
        rebase(out, std::to_string(i), std::move(*child), count);
      }
      if (count > max_changes) return std::nullopt;
    }
    return out;
  }
  if (old.is_map() && next.is_map()) {
    // Below the top level, a change under a key that no path can name sets
    // the whole map instead, through its parent's key.
    const bool nested = depth > 0;
    for (const auto& [k, v] : old.as_map()) {
      if (!k.is_text()) continue;
      const std::string& key = k.as_text();
      const cbor::Value* nv = next.find(key);
      if (nested && !addressable(key) && (!nv || !exact_equal(v, *nv))) return std::nullopt;
      if (!nv) {
        out.deletes.push_back(key);
        ++count;
      } else if (!exact_equal(v, *nv)) {
        auto child = diff_values(v, *nv, max_changes, max_depth, depth + 1);
        if (!child) {
          out.sets.emplace_back(key, *nv);
          ++count;
        } else {
          rebase(out, key, std::move(*child), count);
        }
      }
      if (count > max_changes) return std::nullopt;
    }
    for (const auto& [k, v] : next.as_map()) {
      if (!k.is_text() || old.find(k.as_text())) continue;
      if (nested && !addressable(k.as_text())) return std::nullopt;
      out.sets.emplace_back(k.as_text(), v);
      if (++count > max_changes) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<Update> diff_update(const cbor::Value& stored, const cbor::Value& submitted,
                                  DiffLimits limits) {
  auto diff = diff_values(stored, submitted, limits.max_changes, limits.max_depth, 0);
  Update u;
  if (!diff) {
    if (!submitted.is_map()) return u;
    for (const auto& [k, v] : submitted.as_map()) {
      if (k.is_text()) u.set.insert_or_assign(k.as_text(), v);
    }
    // A whole-document save replaces the document: the fields it dropped go.
    if (stored.is_map()) {
      for (const auto& [k, v] : stored.as_map()) {
        if (k.is_text() && !submitted.find(k.as_text())) u.unset.push_back(k.as_text());
      }
    }
    return u;
  }
  if (diff->sets.empty() && diff->deletes.empty()) return std::nullopt;
  for (auto& [path, value] : diff->sets) u.set.insert_or_assign(std::move(path), std::move(value));
  u.unset = std::move(diff->deletes);
  return u;
}

}  // namespace velk::document
