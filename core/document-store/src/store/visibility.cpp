#include "velk/document/store_ops/visibility.h"

#include <algorithm>
#include <set>
#include <utility>

#include "support.h"
#include "velk/document/hex.h"
#include "velk/document/share.h"

namespace velk::document {

namespace {

using store_detail::hash_value;

const cbor::Value* share_map(const Document& doc) {
  const cbor::Value* share = doc.get("share");
  return share && share->is_map() ? share : nullptr;
}

bool document_test(std::span<const std::uint8_t> peer, const Hash& hash, const Document& doc,
                   const ShareContext& context) {
  // Public only when "public" is true: {"public": false} must not publish.
  if (share_allows_peer(peer, hash.span(), doc)) return true;
  if (share_token_matches(context.tokens, doc)) return true;
  if (context.tokens.empty() || !context.access_keys) return false;
  return keys_intersect(context.access_keys(doc, hash, doc.doc_type()), context.tokens);
}

bool users_lists(const Document& doc, const std::string& peer_hex) {
  const cbor::Value* share = share_map(doc);
  if (!share) return false;
  const cbor::Value* users = share->find("users");
  return users && users->is_map() && users->find(peer_hex);
}

bool self_shared(const Document& doc) {
  const cbor::Value* share = share_map(doc);
  if (!share) return false;
  const cbor::Value* self = share->find("self");
  return self && self->is_bool() && self->as_bool();
}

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

Result<std::vector<LogEntry>, StoreError> entries_of(const DocumentStore& store,
                                                     std::span<const std::uint8_t> peer,
                                                     const std::optional<Bytes>& local_uid,
                                                     std::int64_t since,
                                                     const std::vector<Candidate>& candidates) {
  // One read of what arrived after `since`, kept for the visible candidates:
  // asking each shared root in turn made every page cost the whole store.
  auto news = store.persistence->log_received_after(since);
  VELK_STORE_TRY(news);
  if (news.value().empty()) return std::vector<LogEntry>{};
  std::set<Hash> with_news;
  for (const auto& e : news.value()) with_news.insert(e.root);
  auto context = types_visible_to(store, peer);
  if (!context) return err(std::move(context).error());
  std::set<Hash> visible;
  for (const auto& c : candidates) {
    if (!with_news.count(c.hash)) continue;
    if (local_uid && c.luid != *local_uid) continue;
    if (share_visible(peer, c.hash, c.doc, context.value())) visible.insert(c.hash);
  }
  std::vector<LogEntry> out;
  for (auto& e : news.value()) {
    if (visible.count(e.root)) out.push_back(std::move(e));
  }
  return out;
}

EditFilter type_is(const std::string& type) {
  return {FilterPredicate::eq("_type", cbor::Value::text(type))};
}

}  // namespace

Result<ShareContext, StoreError> types_visible_to(const DocumentStore& store,
                                                  std::span<const std::uint8_t> peer) {
  const std::string peer_hex = hex_encode(peer);
  ShareContext context;
  context.tokens.push_back("user_" + peer_hex);
  auto& db = *store.persistence;
  for (const auto& name : store.schema_names()) {
    auto info = store.type_info(name);
    if (!info) continue;
    if (info->members) {
      auto found = db.find_documents(type_is(name));
      VELK_STORE_TRY(found);
      for (const auto& [hash, row] : found.value()) {
        store.access_keys(peer_hex, row.doc, hash, name, *info->members, context.tokens);
      }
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
  auto backend = store.persistence;
  context.loader = [backend](const Hash& hash) -> std::optional<Document> {
    auto doc = backend->fetch_document(hash);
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

bool share_visible(std::span<const std::uint8_t> peer, const Hash& hash, const Document& document,
                   const ShareContext& context) {
  if (document_test(peer, hash, document, context)) return true;
  if (document.share_inherits_parent()) {
    std::set<Hash> visited{hash};
    std::optional<Document> current = document;
    while (current && context.loader) {
      auto parent = current->parent();
      if (!parent || !visited.insert(*parent).second) break;
      current = context.loader(*parent);
      if (!current) break;
      if (document_test(peer, *parent, *current, context)) return true;
      if (!current->share_inherits_parent()) break;
    }
  }
  if (context.share_resolver) {
    return context.share_resolver->is_visible(document.get("share"), peer, hash, document);
  }
  return false;
}

EditFilter share_users_filter(EditFilter filter, const std::string& peer_hex) {
  filter.push_back(FilterPredicate::has_key("share.users", peer_hex));
  return filter;
}

Result<std::vector<LogEntry>, StoreError> discover_visible(const DocumentStore& store,
                                                           std::span<const std::uint8_t> peer,
                                                           const std::optional<Bytes>& local_uid,
                                                           std::int64_t since) {
  const std::string peer_hex = hex_encode(peer);
  const cbor::Value peer_bytes = cbor::Value::bytes(Bytes(peer.begin(), peer.end()));
  Candidates candidates;
  VELK_STORE_TRY(add_query(store, share_users_filter({}, peer_hex), candidates));
  VELK_STORE_TRY(add_query(store,
                           {FilterPredicate::eq("share.self", cbor::Value::boolean(true)),
                            FilterPredicate::eq("uid", peer_bytes)},
                           candidates));
  VELK_STORE_TRY(add_query(store,
                           {FilterPredicate::eq("share.self", cbor::Value::boolean(true)),
                            FilterPredicate::eq("hash", peer_bytes)},
                           candidates));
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
    self.push_back(FilterPredicate::eq("uid", peer_bytes));
    VELK_STORE_TRY(add_query(store, self, candidates));
  }
  auto trash = store.persistence->list_trash();
  VELK_STORE_TRY(trash);
  for (const auto& row : trash.value()) {
    if (candidates.taken.count(row.root) || !row.doc_type) continue;
    if (std::find(types.begin(), types.end(), *row.doc_type) == types.end()) continue;
    if (row.doc.is_shared_with(peer, peer_hex)) candidates.add(row.root, row.doc, row.luid);
  }
  return entries_of(store, peer, local_uid, since, candidates.list);
}

std::vector<SyncItem> discover_entries(const DocumentStore& store,
                                       std::span<const std::uint8_t> peer,
                                       const std::optional<Bytes>& local_uid, std::int64_t since,
                                       const std::vector<std::string>& types) {
  auto visible = discover_visible(store, peer, local_uid, since);
  std::vector<LogEntry> entries = visible ? std::move(visible).value() : std::vector<LogEntry>{};
  if (!types.empty()) {
    auto typed = discover_typed(store, peer, local_uid, since, types);
    if (typed) {
      std::set<Hash> seen;
      for (const auto& e : entries) seen.insert(e.hash);
      for (auto& e : typed.value()) {
        if (!seen.count(e.hash)) entries.push_back(std::move(e));
      }
      std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
        return a.received_at < b.received_at;
      });
    }
  }
  std::vector<SyncItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(PeerLogEntry::from_log_entry(e));
  return items;
}

}  // namespace velk::document
