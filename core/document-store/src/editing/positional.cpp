/*
 * Replaces the "$" segment in update paths with the array position that the filter matched.
 * resolve_update first scans the update and, if it finds a "$", rebuilds each operator under
 * resolved paths, using resolve_positional_path for every path. The matches must come from
 * match_filter run on the same document, or the positions would point at other elements. The first
 * path that cannot be resolved fails the whole update.
 */
#include "velk/document/editing/positional.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::document {

namespace {

// Scans without allocating: most edits have no positional segment.
bool has_positional(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg == "$") return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Must look at every operator that resolve_update rebuilds: one left out here would keep its "$"
// whenever no other operator had one.
bool update_has_positional(const Update& u) {
  auto any_key = [](const auto& map) {
    return std::any_of(map.begin(), map.end(), [](const auto& e) { return has_positional(e.first); });
  };
  return any_key(u.set) || any_key(u.inc) || any_key(u.push) || any_key(u.pull) ||
         any_key(u.pull_all) || any_key(u.add_to_set) ||
         std::any_of(u.unset.begin(), u.unset.end(), [](const auto& p) { return has_positional(p); });
}

// Rebuilds one operator map under resolved paths; a later source entry wins
// when two resolve to the same path.
template <typename T>
Result<PathMap<T>, FilterError> resolve_map(const PathMap<T>& in, std::span<const PositionalMatch> matches) {
  // Two source paths can meet: with position 2 matched in "items", both "items.$" and "items.2"
  // become "items.2", and one operand remains.
  PathMap<T> out;
  for (const auto& [path, operand] : in) {
    auto resolved = resolve_positional_path(path, matches);
    if (!resolved) return err(std::move(resolved).error());
    out.insert_or_assign(std::move(*resolved), operand);
  }
  return out;
}

}  // namespace

// With the match {"items", 2}, "items.$.qty" becomes "items.2.qty". A path without "$" comes back
// unchanged and needs no match.
Result<std::string, FilterError> resolve_positional_path(std::string_view path,
                                                         std::span<const PositionalMatch> matches) {
  const auto segs = split_path(path);
  size_t count = 0, at = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Only a whole segment counts, so "a$" is an ordinary key. `at` keeps the first position,
    // while the count goes on to detect a second.
    if (segs[i] == "$") {
      if (count++ == 0) at = i;
    }
  }
  if (count == 0) return std::string(path);
  if (count > 1) return err(FilterError::invalid(fmt::format("at most one positional $ per path: '{}'", path)));
  if (at == 0) return err(FilterError::invalid(fmt::format("cannot resolve $ at root of path '{}'", path)));
  std::string prefix;
  for (size_t i = 0; i < at; ++i) {
    if (i) prefix += '.';
    prefix += segs[i];
  }
  // The prefix is compared as text, so "orders.0.items.$" needs a filter path that also spelled
  // out "orders.0.items". If several predicates matched in the same array, the first in filter
  // order gives the position.
  auto m = std::find_if(matches.begin(), matches.end(), [&](const auto& pm) { return pm.path == prefix; });
  if (m == matches.end()) {
    return err(FilterError::invalid(fmt::format(
        "cannot resolve $ in '{}': no filter predicate matched an element of '{}'", path, prefix)));
  }
  std::string out = prefix;
  out += '.';
  out += std::to_string(m->index);
  for (size_t i = at + 1; i < segs.size(); ++i) {
    out += '.';
    out += segs[i];
  }
  return out;
}

Result<std::optional<Update>, FilterError> resolve_update(const Update& update,
                                                          std::span<const PositionalMatch> matches) {
  // An empty optional is a success: nothing needs resolving, and the caller goes on with the
  // update it already has, without a copy.
  if (!update_has_positional(update)) return std::optional<Update>();
  Update out;
  // `out` starts blank, so whatever is not carried over here is lost; a new member of Update has
  // to be added to this function as well.
  out.is_delete = update.is_delete;
  out.is_restore = update.is_restore;
  std::optional<FilterError> failure;
  auto resolve_into = [&](auto& dst, const auto& src) {
    // After the first failure the remaining calls do nothing, so the error reported is the first
    // in the order of the calls below.
    if (failure) return;
    auto r = resolve_map(src, matches);
    if (r) dst = std::move(*r);
    else failure = std::move(r).error();
  };
  resolve_into(out.set, update.set);
  resolve_into(out.inc, update.inc);
  resolve_into(out.push, update.push);
  resolve_into(out.pull, update.pull);
  resolve_into(out.pull_all, update.pull_all);
  resolve_into(out.add_to_set, update.add_to_set);
  if (failure) return err(std::move(*failure));
  // The unset paths are a list and not a map: order and repeats are kept, even when two resolve to
  // the same path.
  for (const auto& path : update.unset) {
    auto r = resolve_positional_path(path, matches);
    if (!r) return err(std::move(r).error());
    out.unset.push_back(std::move(*r));
  }
  return std::optional<Update>(std::move(out));
}

}  // namespace velk::document
