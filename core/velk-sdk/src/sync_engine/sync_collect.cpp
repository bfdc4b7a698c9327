#include "sync_collect.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "velk/document/editing/filter.h"
#include "velk/document/store_ops/visibility.h"
#include "velk/sdk/sync_engine/reply_budget.h"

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

// Entries read per step; doubled while one step holds a single received_at.
constexpr std::size_t kPullStep = 64;

// The log of `visible` after `since`, ascending received_at, read a step at
// a time until `limit` entries or what one reply can hold: the rest waits for
// the peer's next request, so a pull costs its answer, not its tree's log.
// Whole groups of one received_at are read, since a reply ends only between
// them (reply_budget.h).
Result<Entries, std::string> read_tree_log(document::PersistenceBackend& db, const std::vector<Hash>& visible,
                                           int64_t since, const PullOptions& options) {
  const std::size_t limit = options.limit ? static_cast<std::size_t>(std::min<uint64_t>(*options.limit, SIZE_MAX))
                                          : SIZE_MAX;
  Entries out;
  std::size_t bytes = 0;
  std::size_t step = kPullStep;
  for (int64_t from = since; out.size() < limit;) {
    const std::size_t room = limit - out.size();
    const std::size_t ask = std::min(step, room);
    auto rows = db.log_received_page_of(visible, from, options.type, ask);
    if (!rows) return err(failure(rows));
    auto& read = *rows;
    // Nothing is read after this step when the log ended or the limit is
    // reached (the limit may cut a group, as the peer asked).
    const bool last = read.size() < ask || ask == room;
    std::size_t whole = read.size();
    if (!last) {
      // A step that may end inside a group leaves that group to the next.
      while (whole > 0 && read[whole - 1].received_at == read.back().received_at) --whole;
      if (whole == 0) {
        step *= 2;
        continue;
      }
    }
    for (std::size_t i = 0; i < whole; ++i) {
      out.push_back(sync::LogEntry::from_log_entry(read[i]));
      bytes += encoded_entry_size(out.back());
    }
    if (last || bytes > kSyncReplyBudget) break;
    from = read[whole - 1].received_at;
  }
  return out;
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
  std::vector<Hash> visible{root};
  std::set<Hash> tree{root};
  auto reached = [&](const Bytes& member_luid, const Hash& hash, const document::Document& member) {
    if (!tree.insert(hash).second) return false;
    if (judged(member_luid, hash, member)) visible.push_back(hash);
    return true;
  };
  // Level by level, live and trashed children together: a live document
  // can sit below a trashed one (written on a device that had not yet seen
  // the deletion). Each level asks for the trashed children of all of it
  // at once, never for the whole trash.
  for (std::vector<Hash> level{root}; !level.empty();) {
    std::vector<Hash> below;
    for (const Hash& parent : level) {
      auto children = db.find_documents({document::FilterPredicate::eq("parent", hash_as_value(parent))});
      if (!children) return err(failure(children));
      for (auto& [hash, stored] : *children) {
        if (reached(stored.luid, hash, stored.doc)) below.push_back(hash);
      }
    }
    auto trashed = db.trash_children_of(level);
    if (!trashed) return err(failure(trashed));
    for (const auto& entry : *trashed) {
      if (reached(entry.luid, entry.root, entry.doc)) below.push_back(entry.root);
    }
    level = std::move(below);
  }

  return read_tree_log(db, visible, since, options);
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
