/*
 * Decides which documents and log entries a peer may see. types_visible_to gathers the peer's
 * tokens and some callbacks into a ShareContext, and share_visible judges one document with it,
 * following parents where sharing is inherited. discover_visible and discover_typed first collect
 * candidate documents, live and trashed, then keep the received log entries of the visible ones.
 * discover_entries goes the other way: it reads the received log in steps and judges each root as
 * it turns up, stopping near a byte limit. Both ways ask for a candidate, the right luid and
 * share_visible.
 */
#include "velk/document/store_ops/visibility.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "support.h"
#include "velk/document/hex.h"
#include "velk/document/share.h"

namespace velk::document {

namespace {

using store_detail::hash_value;

// Gives null for a "share" that is absent or not a map, so the helpers below treat a malformed one
// as not shared.
const cbor::Value* share_map(const Document& doc) {
  const cbor::Value* share = doc.get("share");
  return share && share->is_map() ? share : nullptr;
}

// Judges the document by itself, without its parents. The tests run from the plain share rules to
// the access keys, which are worked out only when the first two fail.
bool document_test(std::span<const std::uint8_t> peer, const Hash& hash, const Document& doc,
                   const ShareContext& context) {
  // Public only when "public" is true: {"public": false} must not publish.
  if (share_allows_peer(peer, hash.span(), doc)) return true;
  if (share_token_matches(context.tokens, doc)) return true;
  // Without tokens no key could match, and an unset access_keys cannot be called.
  if (context.tokens.empty() || !context.access_keys) return false;
  return keys_intersect(context.access_keys(doc, hash, doc.doc_type()), context.tokens);
}

// Being a key in the map is enough; the value stored under it is not looked at.
bool users_lists(const Document& doc, const std::string& peer_hex) {
  const cbor::Value* share = share_map(doc);
  if (!share) return false;
  const cbor::Value* users = share->find("users");
  return users && users->is_map() && users->find(peer_hex);
}

// Only a boolean true counts, so a number or a text in "self" does not share the document.
bool self_shared(const Document& doc) {
  const cbor::Value* share = share_map(doc);
  if (!share) return false;
  const cbor::Value* self = share->find("self");
  return self && self->is_bool() && self->as_bool();
}

// Passing both ends makes spans of different length unequal instead of reading past the shorter
// one.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct Candidate {
  Hash hash;
  Document doc;
  Bytes luid;
};

// Collects candidates, each root once.
struct Candidates {
  // Also read by the trash scans, which skip roots already taken. The first document added for a
  // root is the one that gets judged, so the live queries must run before the trash scan.
  std::set<Hash> taken;
  std::vector<Candidate> list;
  void add(const Hash& hash, const Document& doc, const Bytes& luid) {
    if (taken.insert(hash).second) list.push_back({hash, doc, luid});
  }
};

Result<std::monostate, StoreError> add_query(const DocumentStore& store, const EditFilter& filter,
                                             Candidates& out) {
  auto found = store.persistence->find_documents(filter);
  VELK_STORE_TRY(found);
  for (const auto& [hash, row] : found.value()) out.add(hash, row.doc, row.luid);
  return std::monostate{};
}

// Turns candidates into log entries. A candidate is kept if it has news, is stored under
// `local_uid` when one is given, and passes share_visible.
Result<std::vector<LogEntry>, StoreError> entries_of(const DocumentStore& store,
                                                     std::span<const std::uint8_t> peer,
                                                     const std::optional<Bytes>& local_uid,
                                                     std::int64_t since,
                                                     const std::vector<Candidate>& candidates) {
  // One read of what arrived after `since`, kept for the visible candidates:
  // asking each shared root in turn made every page cost the whole store.
  auto news = store.persistence->log_received_after(since);
  VELK_STORE_TRY(news);
  // Leaves before types_visible_to, which may read many documents and the trash, so a poll with no
  // news stays cheap.
  if (news.value().empty()) return std::vector<LogEntry>{};
  std::set<Hash> with_news;
  for (const auto& e : news.value()) with_news.insert(e.root);
  auto context = types_visible_to(store, peer);
  if (!context) return err(std::move(context).error());
  std::set<Hash> visible;
  for (const auto& c : candidates) {
    // The set lookup and the luid comparison come before share_visible, which may load parent
    // documents.
    if (!with_news.count(c.hash)) continue;
    if (local_uid && c.luid != *local_uid) continue;
    if (share_visible(peer, c.hash, c.doc, context.value())) visible.insert(c.hash);
  }
  std::vector<LogEntry> out;
  // Walks the news and not the candidates, so the entries keep the order in which the log gave
  // them.
  for (auto& e : news.value()) {
    if (visible.count(e.root)) out.push_back(std::move(e));
  }
  return out;
}

EditFilter type_is(const std::string& type) {
  return {FilterPredicate::eq("_type", cbor::Value::text(type))};
}

}  // namespace

// Builds what share_visible needs to know about one peer. It queries the documents of each type
// that has members or is left to the resolver, so callers build it once and reuse it for many
// documents.
Result<ShareContext, StoreError> types_visible_to(const DocumentStore& store,
                                                  std::span<const std::uint8_t> peer) {
  const std::string peer_hex = hex_encode(peer);
  ShareContext context;
  // Pushed for any peer, even one that no document lists as a member. A peer of bytes 01 23 gets
  // "user_0123".
  context.tokens.push_back("user_" + peer_hex);
  auto& db = *store.persistence;
  for (const auto& name : store.schema_names()) {
    auto info = store.type_info(name);
    if (!info) continue;
    // Members declared on the type win; the store's resolver is asked only for types that declare
    // none.
    if (info->members) {
      auto found = db.find_documents(type_is(name));
      VELK_STORE_TRY(found);
      for (const auto& [hash, row] : found.value()) {
        store.access_keys(peer_hex, row.doc, hash, name, *info->members, context.tokens);
      }
      // Trashed documents give keys as well, so a membership held in a deleted document still
      // counts when its log entries are judged.
      auto trash = db.list_trash();
      VELK_STORE_TRY(trash);
      for (const auto& row : trash.value()) {
        if (row.doc_type != name) continue;
        store.access_keys(peer_hex, row.doc, row.root, name, *info->members, context.tokens);
      }
    } else if (store.member_resolver) {
      auto found = db.find_documents(type_is(name));
      VELK_STORE_TRY(found);
      for (const auto& [hash, row] : found.value()) {
        auto members = store.member_resolver->members(row.doc);
        if (!members) continue;
        // Members are compared by hex id. The keys of a document are handed over only if the peer
        // is among its members.
        bool listed = std::any_of(members->begin(), members->end(),
                                  [&](const Member& m) { return m.id == peer_hex; });
        if (!listed) continue;
        for (auto& key : store.member_resolver->document_keys(row.doc, hash, name, {})) {
          context.tokens.push_back(std::move(key));
        }
      }
    }
  }
  context.share_resolver = store.share_resolver();
  // Captured by value, so the loader does not depend on the `store` reference after this call
  // returns.
  auto backend = store.persistence;
  context.loader = [backend](const Hash& hash) -> std::optional<Document> {
    auto doc = backend->fetch_document(hash);
    // A failed read looks like an absent document: the walk up the parents in share_visible ends
    // there and no error is reported.
    if (!doc) return std::nullopt;
    return std::move(doc).value();
  };
  const DocumentStore copy = store;  // copies share the registry
  context.access_keys = [copy](const Document& doc, const Hash& hash,
                               const std::optional<std::string>& type) {
    return copy.access_keys_for(doc, hash, type);
  };
  return context;
}

// Tries the document itself, then its ancestors, and last the share resolver, whose answer is
// final when there is one.
bool share_visible(std::span<const std::uint8_t> peer, const Hash& hash, const Document& document,
                   const ShareContext& context) {
  if (document_test(peer, hash, document, context)) return true;
  if (document.share_inherits_parent()) {
    // Starts with the document's own hash, so one that names itself as parent, or a longer cycle,
    // ends the walk.
    std::set<Hash> visited{hash};
    std::optional<Document> current = document;
    while (current && context.loader) {
      auto parent = current->parent();
      if (!parent || !visited.insert(*parent).second) break;
      current = context.loader(*parent);
      if (!current) break;
      if (document_test(peer, *parent, *current, context)) return true;
      // Each step up needs the document below it to inherit. If C inherits from B but B does not
      // inherit from A, a share on A does not reach C.
      if (!current->share_inherits_parent()) break;
    }
  }
  if (context.share_resolver) {
    // The resolver is given the original document, not the last ancestor reached.
    return context.share_resolver->is_visible(document.get("share"), peer, hash, document);
  }
  return false;
}

EditFilter share_users_filter(EditFilter filter, const std::string& peer_hex) {
  filter.push_back(FilterPredicate::has_key("share.users", peer_hex));
  return filter;
}

// Finds entries of documents shared with the peer by "users" or by "self", whatever their type.
// "self" counts when the peer is the document's uid or its very hash.
Result<std::vector<LogEntry>, StoreError> discover_visible(const DocumentStore& store,
                                                           std::span<const std::uint8_t> peer,
                                                           const std::optional<Bytes>& local_uid,
                                                           std::int64_t since) {
  const std::string peer_hex = hex_encode(peer);
  // The peer is needed in two forms: raw bytes to compare with "uid" and "hash", hex text as the
  // key in "share.users".
  const cbor::Value peer_bytes = cbor::Value::bytes(Bytes(peer.begin(), peer.end()));
  Candidates candidates;
  // Each call adds its matches to the same set, so a document needs to satisfy only one of the
  // three filters.
  VELK_STORE_TRY(add_query(store, share_users_filter({}, peer_hex), candidates));
  VELK_STORE_TRY(add_query(store,
                           {FilterPredicate::eq("share.self", cbor::Value::boolean(true)),
                            FilterPredicate::eq("uid", peer_bytes)},
                           candidates));
  VELK_STORE_TRY(add_query(store,
                           {FilterPredicate::eq("share.self", cbor::Value::boolean(true)),
                            FilterPredicate::eq("hash", peer_bytes)},
                           candidates));
  // Trashed rows are judged here by the same users and self rules, so a peer that could see a
  // document can still receive the entries of its deletion.
  auto trash = store.persistence->list_trash();
  VELK_STORE_TRY(trash);
  for (const auto& row : trash.value()) {
    if (candidates.taken.count(row.root)) continue;
    bool shown = users_lists(row.doc, peer_hex);
    if (!shown && self_shared(row.doc)) {
      auto uid = row.doc.uid();
      shown = (uid && same_bytes(*uid, peer)) || same_bytes(row.root.span(), peer);
    }
    if (shown) candidates.add(row.root, row.doc, row.luid);
  }
  return entries_of(store, peer, local_uid, since, candidates.list);
}

// Like discover_visible but limited to `types`, and it also takes public documents. With an empty
// list there are no candidates and the result is empty.
Result<std::vector<LogEntry>, StoreError> discover_typed(const DocumentStore& store,
                                                         std::span<const std::uint8_t> peer,
                                                         const std::optional<Bytes>& local_uid,
                                                         std::int64_t since,
                                                         const std::vector<std::string>& types) {
  const std::string peer_hex = hex_encode(peer);
  const cbor::Value peer_bytes = cbor::Value::bytes(Bytes(peer.begin(), peer.end()));
  Candidates candidates;
  for (const auto& type : types) {
    EditFilter is_public = type_is(type);
    is_public.push_back(FilterPredicate::eq("share.public", cbor::Value::boolean(true)));
    VELK_STORE_TRY(add_query(store, is_public, candidates));
    VELK_STORE_TRY(add_query(store, share_users_filter(type_is(type), peer_hex), candidates));
    EditFilter self = type_is(type);
    self.push_back(FilterPredicate::eq("share.self", cbor::Value::boolean(true)));
    // Self-sharing is matched by uid alone here; the match by document hash belongs to
    // discover_visible.
    self.push_back(FilterPredicate::eq("uid", peer_bytes));
    VELK_STORE_TRY(add_query(store, self, candidates));
  }
  auto trash = store.persistence->list_trash();
  VELK_STORE_TRY(trash);
  for (const auto& row : trash.value()) {
    // A trashed row without a type cannot match a named one, and a root found live keeps its live
    // form.
    if (candidates.taken.count(row.root) || !row.doc_type) continue;
    if (std::find(types.begin(), types.end(), *row.doc_type) == types.end()) continue;
    if (row.doc.is_shared_with(peer, peer_hex)) candidates.add(row.root, row.doc, row.luid);
  }
  return entries_of(store, peer, local_uid, since, candidates.list);
}

namespace {

bool publicly_shared(const Document& doc) {
  const cbor::Value* share = share_map(doc);
  const cbor::Value* open = share ? share->find("public") : nullptr;
  return open && open->is_bool() && open->as_bool();
}

// Whether discover_visible or discover_typed would list `root` among its
// candidates: shared with the peer by users or self, or, for the named
// types, public, listed or self-shared; the trashed form as they judge it.
bool discover_candidate(const Hash& root, const Document& doc, bool trashed,
                        const std::optional<std::string>& type, std::span<const std::uint8_t> peer,
                        const std::string& peer_hex, const std::vector<std::string>& types) {
  const auto uid = doc.uid();
  const bool uid_is_peer = uid && same_bytes(*uid, peer);
  if (users_lists(doc, peer_hex)) return true;
  if (self_shared(doc) && (uid_is_peer || same_bytes(root.span(), peer))) return true;
  if (!type || std::find(types.begin(), types.end(), *type) == types.end()) return false;
  // Trashed rows of the named types go through is_shared_with, the same test discover_typed uses
  // on them.
  if (trashed) return doc.is_shared_with(peer, peer_hex);
  return publicly_shared(doc) || (self_shared(doc) && uid_is_peer);
}

// Judges each root once per discover: a candidate of this peer, stored under
// the route's identity, and visible by the share rules.
class DiscoverJudge {
 public:
  DiscoverJudge(const DocumentStore& store, std::span<const std::uint8_t> peer,
                const std::optional<Bytes>& local_uid, const std::vector<std::string>& types)
      : store_(store), peer_(peer), peer_hex_(hex_encode(peer)), local_uid_(local_uid), types_(types) {}

  // Many log rows may share one root, so the verdict is kept for the life of the judge. An error
  // is not kept, and a later call judges the root again.
  Result<bool, StoreError> visible(const Hash& root) {
    if (auto known = verdicts_.find(root); known != verdicts_.end()) return known->second;
    auto verdict = judge(root);
    VELK_STORE_TRY(verdict);
    verdicts_.emplace(root, verdict.value());
    return verdict.value();
  }

 private:
  Result<bool, StoreError> judge(const Hash& root) {
    auto& db = *store_.persistence;
    auto live = db.get_document(root);
    VELK_STORE_TRY(live);
    std::optional<Document> doc;
    Bytes luid;
    std::optional<std::string> type;
    bool trashed = false;
    // The live row wins over a trashed one. A root with neither is not visible, even though the
    // log still has entries for it.
    if (live.value()) {
      doc = live.value()->doc;
      luid = live.value()->luid;
      type = doc->doc_type();
    } else {
      auto gone = db.get_trash(root);
      VELK_STORE_TRY(gone);
      if (!gone.value()) return false;
      doc = gone.value()->doc;
      luid = gone.value()->luid;
      type = gone.value()->doc_type;
      trashed = true;
    }
    // The tests that need only the row come first, so the context is not built unless some root
    // passes both.
    if (!discover_candidate(root, *doc, trashed, type, peer_, peer_hex_, types_)) return false;
    if (local_uid_ && luid != *local_uid_) return false;
    if (!context_) {
      auto context = types_visible_to(store_, peer_);
      if (!context) return err(std::move(context).error());
      context_ = std::move(context).value();
    }
    return share_visible(peer_, root, *doc, *context_);
  }

  // The store, the peer, the uid and the types are held by reference or view, so they must outlive
  // the judge. discover_page keeps it as a local for that reason.
  const DocumentStore& store_;
  std::span<const std::uint8_t> peer_;
  const std::string peer_hex_;
  const std::optional<Bytes>& local_uid_;
  const std::vector<std::string>& types_;
  std::optional<ShareContext> context_;  // worked out once, when first needed
  std::map<Hash, bool> verdicts_;
};

// Log rows read per step; doubled while one step holds a single received_at.
constexpr std::size_t kDiscoverStep = 64;

// The entry's bytes as it travels, less the few bytes of map keys and
// headers: counting its signatures, not only its data, lets a page stop near
// what one reply can hold instead of reading twice that.
std::size_t travelling_size(const LogEntry& entry) {
  std::size_t size = entry.cbor.size() + entry.hash.bytes().size();
  if (entry.signatures) {
    for (const auto& s : *entry.signatures) {
      size += s.uid.size() + s.algo.size() + s.sign.size();
      if (s.signer_id) size += s.signer_id->size();
      if (s.claim) size += s.claim->size();
    }
  }
  return size;
}

// Returns visible entries after `since`, up to about `enough_bytes`. Entries of one received_at
// are kept together even past that size, so a caller can go on from the last received_at without
// losing any. This relies on log_received_page giving rows in received_at order.
Result<std::vector<LogEntry>, StoreError> discover_page(const DocumentStore& store,
                                                        std::span<const std::uint8_t> peer,
                                                        const std::optional<Bytes>& local_uid,
                                                        std::int64_t since,
                                                        const std::vector<std::string>& types,
                                                        std::size_t enough_bytes) {
  DiscoverJudge judge(store, peer, local_uid, types);
  std::vector<LogEntry> out;
  std::size_t bytes = 0;
  std::size_t step = kDiscoverStep;
  for (std::int64_t from = since;;) {
    auto rows = store.persistence->log_received_page(from, step);
    VELK_STORE_TRY(rows);
    auto& read = rows.value();
    // A full step may have more rows behind it; a short one is the end of the log, and its last
    // group is complete.
    const bool more = read.size() == step;
    // A step that may end inside a group of one received_at leaves that
    // group to the next step, which starts before it.
    std::size_t whole = read.size();
    // If the last 3 of 64 rows share time 90, `whole` becomes 61. The next read starts from the
    // time of row 60, say 88, and gets the whole group at 90.
    if (more) {
      while (whole > 0 && read[whole - 1].received_at == read.back().received_at) --whole;
      // The whole step holds one received_at, so `from` cannot move forward. The same read is
      // repeated with 128 rows, then 256, until the group ends inside a step or the log runs out.
      if (whole == 0) {
        step *= 2;
        continue;
      }
    }
    for (std::size_t i = 0; i < whole; ++i) {
      auto& entry = read[i];
      auto shown = judge.visible(entry.root);
      VELK_STORE_TRY(shown);
      if (!shown.value()) continue;
      // With a limit of 1000 and entries of 600, 600 and 300 bytes at time 5, the sum passes the
      // limit after the second, the third is still taken, and the first visible entry at time 6
      // ends the page. `out` is not empty here, since `bytes` grows only when an entry is added.
      if (bytes > enough_bytes && entry.received_at != out.back().received_at) return out;
      bytes += travelling_size(entry);
      out.push_back(std::move(entry));
    }
    if (!more) return out;
    // `whole` is at least 1 here, because a full step with none went back to the top of the loop.
    from = read[whole - 1].received_at;
  }
}

}  // namespace

// Wraps the page as items for a peer. A failure gives an empty list, which the caller cannot tell
// from having no news.
std::vector<SyncItem> discover_entries(const DocumentStore& store,
                                       std::span<const std::uint8_t> peer,
                                       const std::optional<Bytes>& local_uid, std::int64_t since,
                                       const std::vector<std::string>& types,
                                       std::size_t enough_bytes) {
  auto entries = discover_page(store, peer, local_uid, since, types, enough_bytes);
  std::vector<SyncItem> items;
  if (!entries) return items;
  items.reserve(entries.value().size());
  for (const auto& e : entries.value()) items.push_back(PeerLogEntry::from_log_entry(e));
  return items;
}

}  // namespace velk::document
