#include "sync_collect.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "velk/document/editing/filter.h"
#include "velk/document/store_ops/visibility.h"
#include "velk/sdk/sync_engine/change_audience.h"
#include "velk/sdk/sync_engine/reply_budget.h"

namespace velk::sdk {

namespace {

using document::Hash;
using Entries = std::vector<sync::LogEntry>;

template <typename R>
std::string failure(const R& r) {
  return r.error().display();
}

// Entries read per step.
constexpr std::size_t kPullStep = 64;

// Judges each member of a pulled tree once, when an entry of it is about to
// be served: stored under the route's luid and visible to the peer (its
// parent's visibility does not count). A tree is judged only as far as the
// pull's answer reaches into it.
class MemberJudge {
 public:
  MemberJudge(document::PersistenceBackend& db, const PeerAddress& peer, const document::ShareContext& context)
      : db_(db), peer_(peer), context_(context) {}

  Result<bool, std::string> visible(const Hash& member) {
    if (auto known = verdicts_.find(member); known != verdicts_.end()) return known->second;
    auto verdict = judge(member);
    if (!verdict) return verdict;
    verdicts_.emplace(member, *verdict);
    return *verdict;
  }

 private:
  Result<bool, std::string> judge(const Hash& member) {
    auto live = db_.get_document(member);
    if (!live) return err(failure(live));
    if (*live) return (*live)->luid == peer_.luid && document::share_visible(peer_.ruid, member, (*live)->doc, context_);
    auto trashed = db_.get_trash(member);
    if (!trashed) return err(failure(trashed));
    return *trashed && (*trashed)->luid == peer_.luid &&
           document::share_visible(peer_.ruid, member, (*trashed)->doc, context_);
  }

  document::PersistenceBackend& db_;
  const PeerAddress& peer_;
  const document::ShareContext& context_;
  std::map<Hash, bool> verdicts_;
};

// The log of the visible members of `root`'s tree after `since`, ascending
// received_at, read a step at a time until `limit` entries or what one
// reply can hold: the rest waits for the peer's next request, so a pull
// costs its answer, not its tree's log. The peer goes on from the last
// receivedAt it gets, so the answer ends only between groups of one
// received_at, with every entry before its end sent or judged hidden: a
// limit never cuts a group (a first group larger than the limit goes whole,
// else the peer could never get past it), and a page that may end inside a
// group leaves that group to the next page. Hence a page asks for one entry
// more than the limit leaves room for: it shows where the last group ends.
Result<Entries, std::string> read_tree_log(document::PersistenceBackend& db, const Hash& root, MemberJudge& judge,
                                           int64_t since, const PullOptions& options) {
  const std::size_t limit = options.limit ? static_cast<std::size_t>(std::min<uint64_t>(*options.limit, SIZE_MAX))
                                          : SIZE_MAX;
  Entries out;
  if (limit == 0) return out;
  std::size_t bytes = 0;
  std::size_t least = 0;  // after a page that held one group alone: more than it
  for (int64_t from = since;;) {
    const std::size_t room = limit - out.size();
    const std::size_t ask = std::max(least, room < kPullStep ? room + 1 : kPullStep);
    auto rows = db.tree_log_page(root, from, options.type, ask);
    if (!rows) return err(failure(rows));
    auto& read = *rows;
    const bool ended = read.size() < ask;
    std::size_t whole = read.size();
    if (!ended) {
      while (whole > 0 && read[whole - 1].received_at == read.back().received_at) --whole;
      if (whole == 0) {
        least = ask * 2;
        continue;
      }
    }
    least = 0;
    for (std::size_t first = 0; first < whole;) {
      Entries group;
      std::size_t end = first;
      for (; end < whole && read[end].received_at == read[first].received_at; ++end) {
        auto shown = judge.visible(read[end].root);
        if (!shown) return err(shown.error());
        if (*shown) group.push_back(sync::LogEntry::from_log_entry(read[end]));
      }
      first = end;
      if (group.empty()) continue;
      if (!out.empty() && out.size() + group.size() > limit) return out;
      for (auto& entry : group) {
        bytes += encoded_entry_size(entry);
        out.push_back(std::move(entry));
      }
      if (out.size() >= limit) return out;
    }
    if (ended || bytes > kSyncReplyBudget) return out;
    from = read[whole - 1].received_at;
  }
}

}  // namespace

Result<Entries, std::string> collect_tree(const document::DocumentStore& store,
                                          const PeerAddress& peer, const Hash& root, int64_t since,
                                          const PullOptions& options) {
  auto& db = *store.persistence;
  auto context = document::types_visible_to(store, peer.ruid);
  if (!context) return err(context.error().display());
  MemberJudge judge(db, peer, *context);
  // A root the peer may not see (or that is not here) gives nothing, below
  // it included.
  auto root_shown = judge.visible(root);
  if (!root_shown) return err(root_shown.error());
  if (!*root_shown) return Entries{};
  // The tree is the root and every document below it, live or trashed
  // (tree_members); each member is judged only once an entry of it is to
  // be served.
  return read_tree_log(db, root, judge, since, options);
}

bool peer_sees_any(const document::DocumentStore& store, const PeerAddress& peer, std::span<const Hash> roots) {
  if (roots.empty()) return false;
  auto context = document::types_visible_to(store, peer.ruid);
  if (!context) return false;
  MemberJudge judge(*store.persistence, peer, *context);
  return std::any_of(roots.begin(), roots.end(), [&](const Hash& root) {
    auto shown = judge.visible(root);
    return shown && *shown;
  });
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
