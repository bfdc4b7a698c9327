/*
 * Decides from a document's "share" entry who may see it, and builds the access keys of member
 * lists. In the share settings, an entry that is missing or has the wrong type grants nothing.
 * Member ids are brought to one hex text form, so ids stored as bytes and as text compare equal.
 * member_access_keys writes the keys a document asks for and role_access_keys those a member
 * holds; both use the same spelling, so that keys_intersect can compare them as plain strings.
 */
#include "velk/document/share.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace velk::document {

namespace {

// The share settings: the first "share" entry when it holds a map.
const cbor::Value* share_map(const Document& d) {
  const cbor::Value* share = d.get("share");
  return share && share->is_map() ? share : nullptr;
}

// `public` counts only as the boolean true: {"public": false} is a document
// its owner marked as not public, not a public one.
bool is_public(const cbor::Value& share) {
  const cbor::Value* pub = share.find("public");
  return pub && pub->is_bool() && pub->as_bool();
}

// Being a key of the "users" map is enough; the value beside it is not read.
bool users_has(const cbor::Value& share, std::string_view user) {
  const cbor::Value* users = share.find("users");
  if (!users || !users->is_map()) return false;
  for (const auto& [k, v] : users->as_map()) {
    if (k.is_text() && k.as_text() == user) return true;
  }
  return false;
}

// Bytes are turned into hex; text is accepted only if it already has the form is_lower_hex64
// checks. Anything else yields no id, and the caller drops that element.
std::optional<std::string> member_id(const cbor::Value& v) {
  if (v.is_bytes()) return hex_encode(v.as_bytes());
  if (v.is_text() && is_lower_hex64(v.as_text())) return v.as_text();
  return std::nullopt;
}

}  // namespace

// Only reports the reference; looking up the parent and applying its settings is left to the
// caller.
bool Document::share_inherits_parent() const {
  const cbor::Value* share = share_map(*this);
  if (!share) return false;
  const cbor::Value* ref = share->find("ref");
  return ref && ref->is_text() && ref->as_text() == "parent";
}

// Takes the same user in two forms: the text is looked up in "users", the bytes are compared with
// the document's own uid. That comparison happens only when "self" is true, so without it a writer
// is not let in here by the uid alone. An empty share map shares with nobody.
bool Document::is_shared_with(std::span<const std::uint8_t> uid, std::string_view user) const {
  const cbor::Value* share = share_map(*this);
  if (!share || share->as_map().empty()) return false;
  if (is_public(*share)) return true;
  if (users_has(*share, user)) return true;
  const cbor::Value* self = share->find("self");
  if (self && self->is_bool() && self->as_bool()) {
    auto own = this->uid();
    return own && std::equal(own->begin(), own->end(), uid.begin(), uid.end());
  }
  return false;
}

bool share_allows_peer(std::span<const std::uint8_t> peer, std::span<const std::uint8_t> owner,
                       const Document& document) {
  // A peer id of the single byte '*' stands for everyone and passes before the document is looked
  // at.
  if (peer.size() == 1 && peer[0] == '*') return true;
  const cbor::Value* uid = document.get("uid");
  if (uid && uid->is_bytes() &&
      std::equal(uid->as_bytes().begin(), uid->as_bytes().end(), peer.begin(), peer.end())) {
    return true;
  }
  // The length test keeps an empty peer from being equal to an empty owner.
  if (peer.size() == 32 && std::equal(peer.begin(), peer.end(), owner.begin(), owner.end())) {
    return true;
  }
  const cbor::Value* share = share_map(document);
  if (!share) return false;
  if (is_public(*share)) return true;
  // The "users" map has text keys, so the peer's bytes are encoded as hex for the lookup.
  return users_has(*share, hex_encode(peer));
}

// One token in common is enough. Listed entries that are not text are skipped, and a caller
// without tokens never matches.
bool share_token_matches(const std::vector<std::string>& tokens, const Document& document) {
  if (tokens.empty()) return false;
  const cbor::Value* share = share_map(document);
  if (!share) return false;
  const cbor::Value* listed = share->find("tokens");
  if (!listed || !listed->is_array()) return false;
  for (const auto& t : listed->as_array()) {
    if (!t.is_text()) continue;
    for (const auto& token : tokens) {
      if (t.as_text() == token) return true;
    }
  }
  return false;
}

// An element is either a bare id, which has no role, or a map holding the id and perhaps a role.
// Elements without a usable id are dropped, while duplicates stay in list order. A returned list
// is never empty: when nothing usable is found the result is nullopt.
std::optional<std::vector<Member>> members_from_array(const Document& document,
                                                      const MembersField& field) {
  const cbor::Value* list = document.get(field.field);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Member> out;
  for (const auto& e : list->as_array()) {
    if (e.is_bytes() || e.is_text()) {
      if (auto id = member_id(e)) out.push_back({*id, std::nullopt});
      continue;
    }
    if (!e.is_map()) continue;
    const cbor::Value* idv = e.find(field.id_key);
    if (!idv) continue;
    auto id = member_id(*idv);
    if (!id) continue;
    std::optional<std::string> role;
    if (field.role_key) {
      const cbor::Value* r = e.find(*field.role_key);
      // A role that is not text leaves the member in the list without a role.
      if (r && r->is_text()) role = r->as_text();
    }
    out.push_back({*id, std::move(role)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// With kind "team" and roles admin and reader, the keys are team_<hex>:admin and
// team_<hex>:reader; without roles it is team_<hex> alone.
std::vector<std::string> member_access_keys(bool has_members, std::string_view kind,
                                            const Hash& id, const std::vector<std::string>& roles) {
  if (!has_members) return {};
  std::string h = id.hex();
  if (roles.empty()) return {fmt::format("{}_{}", kind, h)};
  std::vector<std::string> out;
  for (const auto& role : roles) out.push_back(fmt::format("{}_{}:{}", kind, h, role));
  return out;
}

// Expects roles ordered from strongest to weakest, as a member gets the key of the own role and of
// each one after it. With roles admin, writer, reader, a writer gets the keys ending in :writer
// and :reader, but not :admin. Reordering the list therefore changes what members can reach.
std::vector<std::string> role_access_keys(const std::optional<std::string>& role,
                                          std::string_view kind, const Hash& id,
                                          const std::vector<std::string>& roles) {
  std::string h = id.hex();
  if (!role || roles.empty()) return {fmt::format("{}_{}", kind, h)};
  auto it = std::find(roles.begin(), roles.end(), *role);
  // An unknown role counts as the weakest one.
  if (it == roles.end()) return {fmt::format("{}_{}:{}", kind, h, roles.back())};
  std::vector<std::string> out;
  for (; it != roles.end(); ++it) out.push_back(fmt::format("{}_{}:{}", kind, h, *it));
  return out;
}

// An empty list on either side means no access, not unrestricted access.
bool keys_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  std::unordered_set<std::string> set(b.begin(), b.end());
  for (const auto& k : a) {
    if (set.count(k)) return true;
  }
  return false;
}

// Returns a copy of the rules under "$child" for this type, or nullopt unless both levels are
// maps.
std::optional<cbor::Value> child_type_rules(const cbor::Value& rules, std::string_view child_type) {
  const cbor::Value* child = rules.find("$child");
  if (!child || !child->is_map()) return std::nullopt;
  const cbor::Value* r = child->find(child_type);
  if (!r || !r->is_map()) return std::nullopt;
  return *r;
}

PeerLogEntry PeerLogEntry::from_log_entry(const LogEntry& entry) {
  // The values are given by position, so their order has to follow the declaration of
  // PeerLogEntry.
  return {entry.hash, entry.cbor, entry.time, entry.received_at, entry.signatures};
}

}  // namespace velk::document
