// Core to contact and request documents: a document for every contact of an
// own identity and every pending request that has none yet. Only adds; the
// web UI's decisions and the pushes change them afterwards.
//
// A contact the owner removed gets no document while its removal is still
// to be carried out here (contact_removals.h): the push takes it out of
// the core. One the core gained after that was added again.
//
// A request is tied to the core's request by the core's "created" stamp: a
// pending request from a sender whose earlier request was decided is a new
// request and gets a document of its own (pending), instead of being hidden
// by the old decision.
#include <cstdio>
#include <map>

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/store_ops/add.h"

namespace velk::dashboard {

namespace {

bool add_document(const MirrorEnv& env, const char* type, cbor::Map content, const Bytes& author, const char* step) {
  auto doc = document::Document::from_value(cbor::Value::map(std::move(content)));
  if (!doc) return false;
  auto added = document::add(*env.store, type, std::move(doc).value(), author);
  if (!added) std::fprintf(stderr, "[%s] store.add(%s) failed: %s\n", step, type, added.error().display().c_str());
  return added.ok();
}

cbor::Map share_self_write_uid() {
  cbor::Map m;
  m.emplace_back(text_key("write"), cbor::Value::map({{text_key("*"), text_key("uid")}}));
  m.emplace_back(text_key("share"), cbor::Value::map({{text_key("self"), cbor::Value::boolean(true)}}));
  return m;
}

// What the stored request documents of one (uid, ruid) pair say.
struct StoredPair {
  bool pending = false;  // one is still undecided
  bool unstamped = false;  // one predates the "created" stamp: it stands for any request
  std::set<std::int64_t> created;  // the core requests already mirrored
};

std::optional<std::int64_t> integer_of(const cbor::Value& map, const char* key) {
  const cbor::Value* v = cbor_map_get(map, key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const cbor::Integer i = v->as_integer();
  if (i < std::numeric_limits<std::int64_t>::min() || i > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(i);
}

}  // namespace

bool mirror_contacts(const MirrorEnv& env) {
  bool added = false;
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return added;
  const auto removed = removed_contacts(*env.store, env.rendered);
  const auto carried_out = removals_carried_out(env.state_dir);
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = own_identity_uid(entry);
    if (!uid) continue;
    auto contacts = env.core("identity.contact.list", cbor::Value::array({cbor::Value::bytes(*uid)}));
    if (!contacts || !contacts->is_array() || contacts->as_array().empty()) continue;
    std::set<std::string> stored;
    const std::string uid_hex = hex_encode(*uid);
    std::vector<std::pair<Bytes, std::string>> rows;
    {
      auto guard = env.rendered->lock();
      rows = row_json(guard.db(), "contact");
    }
    for (auto& [hash, content] : rows) {
      auto doc = json_text_to_cbor(content);
      if (!doc || !doc->is_map() || cbor_id_text(cbor_map_get(*doc, "uid")) != uid_hex) continue;
      auto contact = cbor_id_text(cbor_map_get(*doc, "contactUid"));
      // A copy made before the contact's removal went with it.
      if (contact && !removed_at(*doc) && !removed.contains({uid_hex, *contact})) stored.insert(*contact);
    }
    for (const cbor::Value& c : contacts->as_array()) {
      auto contact = c.is_map() ? cbor_map_bytes(c, "uid") : std::nullopt;
      if (!contact || stored.contains(hex_encode(*contact))) continue;
      if (auto gone = removed.find({uid_hex, hex_encode(*contact)}); gone != removed.end()) {
        auto done = carried_out.find(gone->first);
        if (done == carried_out.end() || done->second < gone->second) continue;
      }
      const cbor::Value* name = cbor_map_get(c, "name");
      cbor::Map m;
      m.emplace_back(text_key("uid"), cbor::Value::bytes(*uid));
      m.emplace_back(text_key("contactUid"), cbor::Value::bytes(*contact));
      m.emplace_back(text_key("name"), name != nullptr && name->is_text() ? *name : cbor::Value::text(""));
      for (auto& e : share_self_write_uid()) m.push_back(std::move(e));
      added = add_document(env, "contact", std::move(m), *uid, "sync_contacts") || added;
    }
  }
  return added;
}

void mirror_requests(const MirrorEnv& env) {
  auto list = env.core("identity.contact.request.list", cbor::Value::array());
  if (!list || !list->is_array() || list->as_array().empty()) return;
  std::map<std::pair<std::string, std::string>, StoredPair> stored;
  for (auto& [hash, doc] : read_requests(env.rendered)) {
    if (!doc.is_map()) continue;
    const cbor::Value* kind = cbor_map_get(doc, "kind");
    if (kind == nullptr || !kind->is_text() || kind->as_text() == "joinWindow") continue;
    auto luid = cbor_id_text(cbor_map_get(doc, "uid"));
    auto ruid = cbor_id_text(cbor_map_get(doc, "ruid"));
    if (!luid || !ruid) continue;
    StoredPair& pair = stored[{*luid, *ruid}];
    const cbor::Value* status = cbor_map_get(doc, "status");
    if (status == nullptr || !status->is_text() || status->as_text() == "pending") pair.pending = true;
    if (auto created = integer_of(doc, "created")) {
      pair.created.insert(*created);
    } else {
      pair.unstamped = true;
    }
  }
  for (const cbor::Value& r : list->as_array()) {
    if (!r.is_map()) continue;
    const cbor::Value* status = cbor_map_get(r, "status");
    auto luid = cbor_map_bytes(r, "luid");
    auto ruid = cbor_map_bytes(r, "ruid");
    if (status == nullptr || !status->is_text() || status->as_text() != "pending" || !luid || !ruid) continue;
    const auto created = integer_of(r, "created");
    if (auto it = stored.find({hex_encode(*luid), hex_encode(*ruid)}); it != stored.end()) {
      const StoredPair& pair = it->second;
      if (pair.pending || pair.unstamped || !created || pair.created.contains(*created)) continue;
    }
    const cbor::Value* kind = cbor_map_get(r, "kind");
    const bool join = kind != nullptr && kind->is_text() && kind->as_text() == "join";
    const cbor::Value* name = cbor_map_get(r, "name");
    cbor::Map m;
    m.emplace_back(text_key("uid"), cbor::Value::bytes(*luid));
    m.emplace_back(text_key("kind"), text_key(join ? "joinRequest" : "contactRequest"));
    m.emplace_back(text_key("ruid"), cbor::Value::bytes(*ruid));
    m.emplace_back(text_key("name"), name != nullptr && name->is_text() ? *name : cbor::Value::text(""));
    m.emplace_back(text_key("status"), text_key("pending"));
    m.emplace_back(text_key("received"), cbor::Value::integer(now_millis()));
    if (created) m.emplace_back(text_key("created"), cbor::Value::integer(*created));
    for (const char* key : {"device", "fingerprint"}) {
      if (const cbor::Value* v = cbor_map_get(r, key); v != nullptr && v->is_text()) m.emplace_back(text_key(key), *v);
    }
    if (const cbor::Value* cert = cbor_map_get(r, "cert"); cert != nullptr && cert->is_bytes()) {
      m.emplace_back(text_key("cert"), *cert);
    }
    if (const cbor::Value* signers = cbor_map_get(r, "signers")) m.emplace_back(text_key("signers"), *signers);
    for (auto& e : share_self_write_uid()) m.push_back(std::move(e));
    add_document(env, "request", std::move(m), *luid, "sync_requests");
  }
}

}  // namespace velk::dashboard
