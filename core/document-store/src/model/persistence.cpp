/*
 * Builds the compound queries of PersistenceBackend from simpler ones such as log_for_root,
 * log_received_since, list_trash and find_documents, filtering, sorting and cutting the lists in
 * memory. Logs are read in two orders: by received_at across several roots, and by time and hash
 * within one root. tree_log_page joins the parts: tree_members collects the hashes and
 * log_received_page_of pages over their logs. An error from an underlying query is returned at
 * once, without a partial result.
 */
#include "velk/document/persistence.h"

#include <algorithm>
#include <set>

#include "velk/document/editing/filter.h"

namespace velk::document {

PersistenceResult<std::optional<Document>> PersistenceBackend::fetch_document(const Hash& hash) {
  auto row = get_document(hash);
  if (!row) return err(std::move(row).error());
  // No row is a success with an empty optional, so callers can tell a missing document from a
  // failed lookup.
  if (!row->has_value()) return std::optional<Document>{};
  return std::optional<Document>(std::move(row.value()->doc));
}

PersistenceResult<std::monostate> PersistenceBackend::replace_log_signatures(const Hash&, std::vector<Signature>) {
  return err(PersistenceError::backend("this store keeps one copy of each entry"));
}

PersistenceResult<std::vector<LogEntry>> PersistenceBackend::log_received_page_of(
    const std::vector<Hash>& roots, std::int64_t since, const std::optional<std::string>& type,
    std::size_t limit) {
  std::vector<LogEntry> out;
  for (const auto& root : roots) {
    auto log = log_received_since(root, since);
    if (!log) return err(std::move(log).error());
    for (auto& entry : *log) {
      // Without a type, entries of every type pass.
      if (type && entry.doc_type != type) continue;
      out.push_back(std::move(entry));
    }
  }
  // Cutting to limit has to wait for this sort, or the first roots could crowd out older entries
  // of later ones. Being stable, it leaves entries with equal received_at in the order of roots
  // and of each log.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {

// Merge order past the genesis: time unsigned, then hash.
bool before(const LogEntry& entry, const LogPlace& place) {
  // Read as unsigned, a negative time sorts after all others: -1 becomes 2^64-1.
  const auto time = static_cast<std::uint64_t>(entry.time);
  const auto at = static_cast<std::uint64_t>(place.time);
  return time != at ? time < at : entry.hash < place.hash;
}

}  // namespace

PersistenceResult<std::vector<LogEntry>> PersistenceBackend::log_after(const Hash& root,
                                                                        const std::optional<LogPlace>& after,
                                                                        std::size_t limit) {
  auto log = log_for_root(root);
  if (!log) return err(std::move(log).error());
  // Drops the genesis, which has no prev, and everything up to and including after. Passing the
  // last place of one page therefore yields the next page without a repeat.
  std::erase_if(*log, [&](const LogEntry& entry) {
    return !entry.prev || (after && (before(entry, *after) || (entry.time == after->time && entry.hash == after->hash)));
  });
  std::sort(log->begin(), log->end(), [](const LogEntry& a, const LogEntry& b) {
    return before(a, LogPlace{b.time, b.hash});
  });
  if (log->size() > limit) log->resize(limit);
  return log;
}

PersistenceResult<PersistenceBackend::LogCount> PersistenceBackend::count_log_after(
    const Hash& root, const std::optional<LogPlace>& after, std::size_t limit) {
  // log_after cuts at limit, so the count is at most limit, not the full number of entries left.
  auto entries = log_after(root, after, limit);
  if (!entries) return err(std::move(entries).error());
  auto log = log_for_root(root);
  if (!log) return err(std::move(log).error());
  // Looks at the whole log, not just the entries past after, which is why the log is read again.
  const bool late = std::any_of(log->begin(), log->end(), [](const LogEntry& entry) { return entry.time < 0; });
  return LogCount{entries->size(), late};
}

PersistenceResult<std::vector<LogPlace>> PersistenceBackend::log_places_after(const Hash& root,
                                                                            const std::optional<LogPlace>& after,
                                                                            std::size_t limit) {
  auto entries = log_after(root, after, limit);
  if (!entries) return err(std::move(entries).error());
  std::vector<LogPlace> out;
  out.reserve(entries->size());
  for (const LogEntry& entry : *entries) out.push_back(LogPlace{entry.time, entry.hash});
  return out;
}

PersistenceResult<std::vector<TrashEntry>> PersistenceBackend::trash_children_of(
    const std::vector<Hash>& parents) {
  auto all = list_trash();
  if (!all) return err(std::move(all).error());
  // Entries without a parent are dropped along with those whose parent is not in this set.
  const std::set<Hash> wanted(parents.begin(), parents.end());
  std::erase_if(*all, [&](const TrashEntry& entry) {
    const auto parent = entry.doc.parent();
    return !parent || wanted.count(*parent) == 0;
  });
  return all;
}

// Walks the tree level by level from root, taking live children from find_documents and trashed
// ones from trash_children_of. Both feed the next level, so a live child below a trashed parent is
// still found.
PersistenceResult<std::vector<Hash>> PersistenceBackend::tree_members(const Hash& root) {
  // root is in the result even if the store holds no such document.
  std::vector<Hash> members{root};
  std::set<Hash> seen{root};
  for (std::vector<Hash> level{root}; !level.empty();) {
    std::vector<Hash> below;
    for (const Hash& parent : level) {
      FilterPredicate by_parent;
      by_parent.path = "parent";
      // The filter value is the hash's raw bytes as a CBOR byte string, not its hex text.
      by_parent.value = cbor::Value::bytes(Bytes(parent.bytes().begin(), parent.bytes().end()));
      auto children = find_documents({by_parent});
      if (!children) return err(std::move(children).error());
      for (const auto& [hash, stored] : *children) {
        // insert reports true only for a new hash. This keeps duplicates out and ends the walk
        // even if parent links form a loop.
        if (seen.insert(hash).second) below.push_back(hash);
      }
    }
    auto trashed = trash_children_of(level);
    if (!trashed) return err(std::move(trashed).error());
    for (const auto& entry : *trashed) {
      if (seen.insert(entry.root).second) below.push_back(entry.root);
    }
    // Has to precede the move below, which hands the contents of below over to level.
    members.insert(members.end(), below.begin(), below.end());
    level = std::move(below);
  }
  return members;
}

PersistenceResult<std::vector<LogEntry>> PersistenceBackend::tree_log_page(const Hash& root, std::int64_t since,
                                                                         const std::optional<std::string>& type,
                                                                         std::size_t limit) {
  auto members = tree_members(root);
  if (!members) return err(std::move(members).error());
  return log_received_page_of(*members, since, type, limit);
}

}  // namespace velk::document
