#include "sync_collect.h"

#include <algorithm>
#include <map>
#include <set>

#include "velk/document/editing/filter.h"
#include "velk/document/store_ops/visibility.h"

namespace velk::sdk {

namespace {

using document::Hash;
using Entries = std::vector<sync::LogEntry>;

cbor::Value hash_as_value(const Hash& h) {
  return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end()));
}

template <typename R>
std::string failure(const R& r) {
  return r.error().display();
}

}  // namespace

Result<Entries, std::string> collect_tree(const document::DocumentStore& store,
                                          const PeerAddress& peer, const Hash& root, int64_t since,
                                          const PullOptions& options) {
  auto& db = *store.persistence;
  auto context = document::types_visible_to(store, peer.ruid);
  if (!context) return err(context.error().display());

  auto live = db.get_document(root);
  if (!live) return err(failure(live));
  std::optional<document::Document> doc;
  Bytes luid;
  if (*live) {
    doc = (*live)->doc;
    luid = (*live)->luid;
  } else {
    auto trashed = db.get_trash(root);
    if (!trashed) return err(failure(trashed));
    if (!*trashed) return Entries{};
    doc = (*trashed)->doc;
    luid = (*trashed)->luid;
  }
  if (luid != peer.luid || !document::share_visible(peer.ruid, root, *doc, *context)) {
    return Entries{};
  }

  // The tree is the root and every document below it, live or trashed;
  // each member is judged on its own (its parent's visibility does not
  // count): stored under the route's luid and visible to the peer.
  auto judged = [&](const Bytes& member_luid, const Hash& hash, const document::Document& member) {
    return member_luid == peer.luid && document::share_visible(peer.ruid, hash, member, *context);
  };
  // Trashed documents by parent, so that the walk below descends through
  // them too: a live document can sit below a trashed one (written on a
  // device that had not yet seen the deletion).
  auto trash = db.list_trash();
  if (!trash) return err(failure(trash));
  std::multimap<Hash, const document::TrashEntry*> trashed_children;
  for (const auto& entry : *trash) {
    if (const auto parent = entry.doc.parent()) trashed_children.emplace(*parent, &entry);
  }

  std::vector<Hash> visible{root};
  std::set<Hash> tree{root};
  std::vector<Hash> stack{root};
  auto reached = [&](const Bytes& member_luid, const Hash& hash, const document::Document& member) {
    if (!tree.insert(hash).second) return;
    if (judged(member_luid, hash, member)) visible.push_back(hash);
    stack.push_back(hash);
  };
  while (!stack.empty()) {
    const Hash parent = stack.back();
    stack.pop_back();
    auto children = db.find_documents({document::FilterPredicate::eq("parent", hash_as_value(parent))});
    if (!children) return err(failure(children));
    for (auto& [hash, stored] : *children) reached(stored.luid, hash, stored.doc);
    auto [first, last] = trashed_children.equal_range(parent);
    for (auto it = first; it != last; ++it) reached(it->second->luid, it->second->root, it->second->doc);
  }

  std::vector<document::LogEntry> records;
  for (const auto& hash : visible) {
    auto log = db.log_received_since(hash, since);
    if (!log) return err(failure(log));
    for (auto& record : *log) {
      if (options.type && record.doc_type != options.type) continue;
      records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
  if (options.limit && records.size() > *options.limit) records.resize(*options.limit);

  Entries out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(sync::LogEntry::from_log_entry(record));
  return out;
}

Result<Entries, std::string> collect_found(const document::DocumentStore& store,
                                           const PeerAddress& peer, const std::string& type,
                                           const Bytes& uid, int64_t since) {
  auto& db = *store.persistence;
  auto found = db.find_documents({document::FilterPredicate::eq("_type", cbor::Value::text(type)),
                                  document::FilterPredicate::eq("uid", cbor::Value::bytes(uid))});
  if (!found) return err(failure(found));
  auto context = document::types_visible_to(store, peer.ruid);
  if (!context) return err(context.error().display());
  for (const auto& [hash, stored] : *found) {
    if (stored.luid != peer.luid) continue;
    if (!document::share_visible(peer.ruid, hash, stored.doc, *context)) continue;
    auto log = db.log_received_since(hash, since);
    if (!log) return err(failure(log));
    Entries out;
    for (const auto& record : *log) out.push_back(sync::LogEntry::from_log_entry(record));
    return out;
  }
  return Entries{};
}

}  // namespace velk::sdk
