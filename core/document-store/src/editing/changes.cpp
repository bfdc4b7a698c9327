// The change list of the write check. Every difference must surface here:
// a change that produces no entry is a change that no rule judges.
#include <fmt/format.h>

#include <algorithm>

#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"

namespace velk::document {

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Set: return "Set";
    case ChangeKind::Delete: return "Delete";
    case ChangeKind::ArrayAdd: return "ArrayAdd";
    case ChangeKind::ArrayRemove: return "ArrayRemove";
  }
  return "Set";
}

namespace {

std::string child_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : fmt::format("{}.{}", path, key);
}

// Length of the longest common subsequence: the common elements that can
// be paired without changing their relative order.
size_t common_in_order(const cbor::Array& old, const cbor::Array& next) {
  std::vector<size_t> prev(next.size() + 1, 0), cur(next.size() + 1, 0);
  for (const auto& o : old) {
    for (size_t j = 0; j < next.size(); ++j) {
      cur[j + 1] = exact_equal(o, next[j]) ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
    }
    std::swap(prev, cur);
  }
  return prev[next.size()];
}

// Arrays compare as multisets: each old element pairs with at most one
// equal new element, so duplicating or dropping a repeated value shows up.
void collect_array_changes(const cbor::Array& old, const cbor::Array& next, const std::string& path,
                           std::vector<FieldChange>& out) {
  std::vector<bool> taken(next.size(), false);
  std::vector<bool> kept(old.size(), false);
  for (size_t i = 0; i < old.size(); ++i) {
    for (size_t j = 0; j < next.size(); ++j) {
      if (!taken[j] && exact_equal(old[i], next[j])) {
        taken[j] = kept[i] = true;
        break;
      }
    }
  }
  const size_t before = out.size();
  std::vector<const cbor::Value*> stayed_old, stayed_new;
  for (size_t i = 0; i < old.size(); ++i) {
    if (!kept[i]) out.push_back({fmt::format("{}[{}]", path, i), ChangeKind::ArrayRemove});
    else stayed_old.push_back(&old[i]);
  }
  for (size_t j = 0; j < next.size(); ++j) {
    if (!taken[j]) out.push_back({fmt::format("{}[{}]", path, j), ChangeKind::ArrayAdd});
    else stayed_new.push_back(&next[j]);
  }
  // Elements that stayed but changed their order (alone, or beside adds and
  // removes): the array as a whole was rewritten. The pairing above may cross
  // equal values, so a crossing is confirmed by the order-keeping pairing.
  const bool same_order = std::equal(stayed_old.begin(), stayed_old.end(), stayed_new.begin(),
                                     [](const cbor::Value* a, const cbor::Value* b) { return exact_equal(*a, *b); });
  const bool reordered =
      out.size() == before || (!same_order && common_in_order(old, next) < stayed_old.size());
  if (reordered) out.push_back({path, ChangeKind::Set});
}

// Entries with non-text keys have no path of their own; a change among them
// is reported as a Set of the map that holds them.
bool non_text_entries_differ(const cbor::Map& old, const cbor::Map& next) {
  auto it_old = old.begin();
  auto it_new = next.begin();
  for (;;) {
    while (it_old != old.end() && it_old->first.is_text()) ++it_old;
    while (it_new != next.end() && it_new->first.is_text()) ++it_new;
    if (it_old == old.end() || it_new == next.end()) return it_old != old.end() || it_new != next.end();
    if (!exact_equal(it_old->first, it_new->first) || !exact_equal(it_old->second, it_new->second)) {
      return true;
    }
    ++it_old;
    ++it_new;
  }
}

}  // namespace

void collect_changes(const cbor::Value& old, const cbor::Value& next, const std::string& path,
                     std::vector<FieldChange>& out) {
  if (exact_equal(old, next)) return;
  if (old.is_array() && next.is_array()) {
    collect_array_changes(old.as_array(), next.as_array(), path, out);
    return;
  }
  if (old.is_map() && next.is_map()) {
    const cbor::Map& om = old.as_map();
    const cbor::Map& nm = next.as_map();
    for (const auto& [k, v] : om) {
      if (!k.is_text()) continue;
      std::string child = child_path(path, k.as_text());
      if (const cbor::Value* nv = next.find(k.as_text())) {
        collect_changes(v, *nv, child, out);
      } else {
        out.push_back({std::move(child), ChangeKind::Delete});
      }
    }
    for (const auto& [k, v] : nm) {
      if (k.is_text() && !old.find(k.as_text())) {
        out.push_back({child_path(path, k.as_text()), ChangeKind::Set});
      }
    }
    if (non_text_entries_differ(om, nm)) out.push_back({path, ChangeKind::Set});
    return;
  }
  out.push_back({path, ChangeKind::Set});
}

std::vector<FieldChange> changed_paths(const cbor::Value& old, const cbor::Value& next) {
  std::vector<FieldChange> out;
  collect_changes(old, next, std::string(), out);
  return out;
}

}  // namespace velk::document
