// Request documents to the core: the join window the documents hold open is
// the one the core has open, and decisions made on any of our devices are
// carried out by the core.
//
// Two devices may each open a window for one identity before they see each
// other's; only the newest open window is applied and the older ones are
// closed, so the cores do not take turns re-enabling their own codes. A
// decline is carried out once, on the core request it was made on (the one
// with the document's "created" stamp): a later request from the same
// sender is a new request, not declined by the old decision.
#include <algorithm>
#include <limits>
#include <map>

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/hash.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard {

namespace {

cbor::Value b(const Bytes& bytes) { return cbor::Value::bytes(bytes); }

std::string text_or_empty(const cbor::Value& map, const char* key) {
  const cbor::Value* v = cbor_map_get(map, key);
  return v != nullptr && v->is_text() ? v->as_text() : std::string();
}

std::uint64_t unsigned_of(const cbor::Value& map, const char* key) {
  const cbor::Value* v = cbor_map_get(map, key);
  if (v == nullptr || !v->is_integer() || v->as_integer() < 0) return 0;
  const cbor::Integer i = v->as_integer();
  return i > static_cast<cbor::Integer>(std::numeric_limits<std::uint64_t>::max()) ? 0 : static_cast<std::uint64_t>(i);
}

bool flag(const cbor::Value& map, const char* key) {
  const cbor::Value* v = cbor_map_get(map, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

const cbor::Value* core_identity(const cbor::Value& list, const std::string& uid_hex) {
  for (const cbor::Value& entry : list.as_array()) {
    if (auto uid = entry.is_map() ? cbor_map_bytes(entry, "uid") : std::nullopt; uid && hex_encode(*uid) == uid_hex) {
      return &entry;
    }
  }
  return nullptr;
}

struct Window {
  const Bytes* hash;
  const cbor::Value* doc;
  Bytes uid;
  std::string uid_hex;
  std::optional<std::string> code;
  std::uint64_t expires;
  std::uint64_t opened;
  bool closed;
  bool live(std::uint64_t now) const { return !closed && now + 5 < expires && code && !code->empty(); }
};

void close_window(const MirrorEnv& env, const Bytes& hash, const Bytes& uid) {
  if (hash.size() != document::Hash::kSize) return;
  document::Update update;
  update.set["closed"] = cbor::Value::boolean(true);
  document::EditFilter filter{document::FilterPredicate::eq("hash", b(hash))};
  (void)document::edit(*env.store, std::move(filter), update, uid, std::nullopt);
}

// The newer of two open windows: later "opened", then the larger hash, so
// every device picks the same one.
bool newer(const Window& a, const Window& c) {
  if (a.opened != c.opened) return a.opened > c.opened;
  return *a.hash > *c.hash;
}

void apply_windows(const MirrorEnv& env, const std::vector<Window>& windows, const cbor::Value& list, std::uint64_t now) {
  std::map<std::string, const Window*> newest;
  for (const Window& w : windows) {
    if (!w.live(now)) continue;
    auto& best = newest[w.uid_hex];
    if (best == nullptr || newer(w, *best)) best = &w;
  }
  for (const Window& w : windows) {
    const cbor::Value* core = core_identity(list, w.uid_hex);
    const bool join_mode = core != nullptr && flag(*core, "joinMode");
    const cbor::Value* core_code_value = core != nullptr ? cbor_map_get(*core, "joinCode") : nullptr;
    const std::optional<std::string> core_code =
        core_code_value != nullptr && core_code_value->is_text() ? std::optional(core_code_value->as_text()) : std::nullopt;
    auto best = newest.find(w.uid_hex);
    if (w.live(now)) {
      if (best->second != &w) {
        close_window(env, *w.hash, w.uid);
        continue;
      }
      if (join_mode && core_code == w.code) continue;
      cbor::Map options;
      options.emplace_back(cbor::Value::text("code"), cbor::Value::text(*w.code));
      options.emplace_back(cbor::Value::text("ttl"), cbor::Value::integer(w.expires - now));
      (void)env.core("identity.join.enable", cbor::Value::array({b(w.uid), cbor::Value::map(std::move(options))}));
      continue;
    }
    // An ended window turns off the core's window only while that window is
    // this one and no newer window of the identity is open.
    if (best != newest.end()) continue;
    if (join_mode && core_code.value_or("") == w.code.value_or("")) {
      (void)env.core("identity.join.disable", cbor::Value::array({b(w.uid)}));
    }
  }
}

struct CoreRequests {
  bool asked = false;
  std::vector<cbor::Value> list;
};

// Whether the core holds the pending request the document was made on.
bool core_has_pending(const MirrorEnv& env, CoreRequests& requests, const std::string& uid_hex,
                      const std::string& ruid_hex, const cbor::Value& doc) {
  if (!requests.asked) {
    requests.asked = true;
    if (auto got = env.core("identity.contact.request.list", cbor::Value::array()); got && got->is_array()) {
      requests.list = got->as_array();
    }
  }
  const cbor::Value* stamp = cbor_map_get(doc, "created");
  for (const cbor::Value& r : requests.list) {
    auto luid = r.is_map() ? cbor_map_bytes(r, "luid") : std::nullopt;
    auto ruid = r.is_map() ? cbor_map_bytes(r, "ruid") : std::nullopt;
    if (!luid || !ruid || hex_encode(*luid) != uid_hex || hex_encode(*ruid) != ruid_hex) continue;
    if (text_or_empty(r, "status") != "pending") continue;
    const cbor::Value* created = cbor_map_get(r, "created");
    if (stamp == nullptr || (created != nullptr && *created == *stamp)) return true;
  }
  return false;
}

// Adds the joining device's signers and closes the identity's windows that
// were open when the request was decided (their hashes into `closed`).
void accept_join(const MirrorEnv& env, const std::vector<std::pair<Bytes, cbor::Value>>& rows, const cbor::Value& doc,
                 const Bytes& uid, const std::string& uid_hex, const cbor::Value& list, std::set<Bytes>& closed) {
  std::set<std::string> known;
  if (const cbor::Value* core = core_identity(list, uid_hex)) {
    if (const cbor::Value* signers = cbor_map_get(*core, "signers"); signers != nullptr && signers->is_array()) {
      for (const cbor::Value& s : signers->as_array()) {
        if (auto key = s.is_map() ? cbor_id_text(cbor_map_get(s, "pubkey")) : std::nullopt) known.insert(*key);
      }
    }
  }
  // The core lists signers without their keys, so an accepted request offers
  // its signer on every run; one the identity document removed since stays
  // out of the core.
  const std::set<std::string> removed = read_signer_history(env.rendered, uid, env.store).removed;
  if (const cbor::Value* signers = cbor_map_get(doc, "signers"); signers != nullptr && signers->is_array()) {
    for (const cbor::Value& s : signers->as_array()) {
      auto key_hex = s.is_map() ? cbor_id_text(cbor_map_get(s, "pubkey")) : std::nullopt;
      auto key = key_hex ? hex_decode(*key_hex) : std::nullopt;
      if (!key || known.contains(hex_encode(*key))) continue;
      const document::Hash signer_id = document::sha256_digest(*key);
      if (removed.contains(hex_encode(Bytes(signer_id.bytes().begin(), signer_id.bytes().end())))) continue;
      cbor::Array args{b(uid), b(*key)};
      if (const cbor::Value* name = cbor_map_get(s, "name"); name != nullptr && name->is_text()) args.push_back(*name);
      (void)env.core("identity.signer.add", cbor::Value::array(std::move(args)));
    }
  }
  const std::uint64_t decided = unsigned_of(doc, "decided");
  for (const auto& [hash, other] : rows) {
    if (!other.is_map() || text_or_empty(other, "kind") != "joinWindow") continue;
    if (cbor_id_text(cbor_map_get(other, "uid")) != uid_hex || flag(other, "closed")) continue;
    if (unsigned_of(other, "opened") > decided) continue;
    close_window(env, hash, uid);
    closed.insert(hash);
  }
}

}  // namespace

void push_join_window(const MirrorEnv& env) {
  const auto rows = read_requests(env.rendered);
  if (rows.empty()) return;
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  const std::uint64_t now = env.now_seconds();

  const auto removed = removed_contacts(*env.store, env.rendered);
  std::vector<Window> windows;
  CoreRequests requests;
  std::set<Bytes> closed_by_join;
  for (const auto& [hash, doc] : rows) {
    if (!doc.is_map()) continue;
    auto uid_hex = cbor_id_text(cbor_map_get(doc, "uid"));
    auto uid = uid_hex ? hex_decode(*uid_hex) : std::nullopt;
    if (!uid) continue;
    const std::string kind = text_or_empty(doc, "kind");
    if (kind == "joinWindow") {
      const cbor::Value* code = cbor_map_get(doc, "code");
      windows.push_back(Window{&hash, &doc, *uid, *uid_hex,
                               code != nullptr && code->is_text() ? std::optional(code->as_text()) : std::nullopt,
                               unsigned_of(doc, "expires"), unsigned_of(doc, "opened"), flag(doc, "closed")});
      continue;
    }
    auto ruid_hex = cbor_id_text(cbor_map_get(doc, "ruid"));
    auto ruid = ruid_hex ? hex_decode(*ruid_hex) : std::nullopt;
    if (!ruid) continue;
    const std::string status = text_or_empty(doc, "status");
    if (status == "declined") {
      if (core_has_pending(env, requests, *uid_hex, hex_encode(*ruid), doc)) {
        (void)env.core("identity.contact.request.decline", cbor::Value::array({b(*uid), b(*ruid)}));
      }
    } else if (status == "accepted" && kind == "joinRequest") {
      accept_join(env, rows, doc, *uid, *uid_hex, *list, closed_by_join);
    } else if (status == "accepted") {
      if (maps_contain_uid(list->as_array(), *uid_hex, *ruid)) continue;
      // A request decided before the owner removed the contact adds nobody.
      if (auto gone = removed.find({*uid_hex, hex_encode(*ruid)});
          gone != removed.end() && static_cast<std::int64_t>(unsigned_of(doc, "decided")) <= gone->second) {
        continue;
      }
      if (auto cert = cbor_map_text_or_hex(doc, "cert")) {
        if (auto bytes = hex_decode(*cert)) (void)env.core("identity.contact.import", cbor::Value::array({b(*bytes)}));
      }
      (void)env.core("identity.contact.add", cbor::Value::array({b(*uid), b(*ruid)}));
    }
  }
  for (Window& w : windows) w.closed = w.closed || closed_by_join.contains(*w.hash);
  apply_windows(env, windows, *list, now);
}

}  // namespace velk::dashboard
