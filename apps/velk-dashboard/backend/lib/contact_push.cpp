// Contact documents to the core: every contact a contact document of an own
// identity names becomes known to the core (imported from its identity
// document when the core has never heard of it) and befriended; a contact
// the owner removed (on another device, say) is taken out of the core once,
// and noted as done (contact_removals.h).
#include "velk/cbor/codec.h"
#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_share_resolver.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard {

namespace {

// The import document for a contact the core does not know, from its
// identity document; nothing without a usable signer.
std::optional<Bytes> import_document(const Bytes& contact, const cbor::Value& identity, const cbor::Value& contact_doc) {
  const cbor::Value* signers = cbor_map_get(identity, "signers");
  if (signers == nullptr || !signers->is_array()) return std::nullopt;
  auto signer_views = signer_view(*signers);
  if (signer_views.empty()) return std::nullopt;
  std::string name;
  if (const cbor::Value* n = cbor_map_get(identity, "name")) {
    name = n->is_text() ? n->as_text() : "";
  } else if (const cbor::Value* n2 = cbor_map_get(contact_doc, "name")) {
    name = n2->is_text() ? n2->as_text() : "";
  }
  cbor::Map m;
  m.emplace_back(text_key("uid"), cbor::Value::bytes(contact));
  m.emplace_back(text_key("name"), cbor::Value::text(name));
  m.emplace_back(text_key("signers"), cbor::Value::array(cbor::Array(signer_views.begin(), signer_views.end())));
  if (const cbor::Value* hosts = cbor_map_get(identity, "hosts")) {
    auto host_views = host_view(*hosts);
    if (!host_views.empty()) m.emplace_back(text_key("hosts"), cbor::Value::array(cbor::Array(host_views.begin(), host_views.end())));
  }
  auto bytes = cbor::encode(cbor::Value::map(std::move(m)));
  if (!bytes) return std::nullopt;
  return Bytes(bytes.value().begin(), bytes.value().end());
}

// A contact document made before its contact's removal reached the device
// that made it (a copy from another device of the owner's) is marked
// removed too, so every device ends with the same documents.
void mark_stale_copies(const MirrorEnv& env, const std::map<ContactPair, std::int64_t>& removed) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    auto guard = env.rendered->lock();
    rows = row_json(guard.db(), "contact");
  }
  for (const auto& [hash, content] : rows) {
    auto doc = json_text_to_cbor(content);
    if (!doc || removed_at(*doc)) continue;
    auto luid = cbor_id_text(cbor_map_get(*doc, "uid"));
    auto contact = cbor_id_text(cbor_map_get(*doc, "contactUid"));
    auto gone = luid && contact ? removed.find({*luid, *contact}) : removed.end();
    auto author = gone != removed.end() ? hex_decode(*luid) : std::nullopt;
    if (!author) continue;
    document::Update update;
    update.set["removed"] = cbor::Value::integer(gone->second);
    document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(hash))};
    (void)document::edit(*env.store, std::move(filter), update, *author, std::nullopt);
  }
}

// The core removes a contact from every identity of this device at once,
// so a contact that another own identity still keeps stays in the core.
void carry_out_removals(const MirrorEnv& env, const std::map<ContactPair, std::int64_t>& removed,
                        const std::set<std::string>& known, const std::vector<Bytes>& own) {
  if (removed.empty()) return;
  mark_stale_copies(env, removed);
  const auto carried_out = removals_carried_out(env.state_dir);
  std::set<std::string> own_hex;
  for (const Bytes& uid : own) own_hex.insert(hex_encode(uid));
  std::set<std::string> kept;
  for (const Bytes& luid : own) {
    for (const cbor::Value& doc : read_contacts(env.rendered, luid)) {
      auto contact = cbor_id_text(cbor_map_get(doc, "contactUid"));
      if (contact && !removed_at(doc) && !removed.contains({hex_encode(luid), *contact})) kept.insert(*contact);
    }
  }
  for (const auto& [pair, at] : removed) {
    if (auto done = carried_out.find(pair); done != carried_out.end() && done->second >= at) continue;
    if (!own_hex.contains(pair.first) || own_hex.contains(pair.second) || kept.contains(pair.second)) continue;
    auto contact = hex_decode(pair.second);
    if (!contact) continue;
    if (known.contains(pair.second) && !env.core("identity.remove", cbor::Value::array({cbor::Value::bytes(*contact)}))) {
      continue;  // tried again at the next run
    }
    note_removal_carried_out(env.state_dir, pair, at);
  }
}

}  // namespace

void push_contacts(const MirrorEnv& env) {
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  std::set<std::string> known;
  std::vector<Bytes> own;
  for (const cbor::Value& entry : list->as_array()) {
    if (auto uid = entry.is_map() ? cbor_map_bytes(entry, "uid") : std::nullopt) known.insert(hex_encode(*uid));
    if (auto uid = own_identity_uid(entry)) own.push_back(*uid);
  }
  const auto removed = removed_contacts(*env.store, env.rendered);
  bool changed = false;
  for (const Bytes& luid : own) {
    auto docs = read_contacts(env.rendered, luid);
    if (docs.empty()) continue;
    const std::string luid_hex = hex_encode(luid);
    std::set<std::string> befriended;
    if (auto contacts = env.core("identity.contact.list", cbor::Value::array({cbor::Value::bytes(luid)}));
        contacts && contacts->is_array()) {
      for (const cbor::Value& c : contacts->as_array()) {
        if (auto uid = c.is_map() ? cbor_map_bytes(c, "uid") : std::nullopt) befriended.insert(hex_encode(*uid));
      }
    }
    for (const cbor::Value& doc : docs) {
      auto text = cbor_id_text(cbor_map_get(doc, "contactUid"));
      auto contact = text ? hex_decode(*text) : std::nullopt;
      if (!contact) continue;
      const std::string h = hex_encode(*contact);
      if (removed_at(doc) || removed.contains({luid_hex, h})) continue;
      trigger_root_pulls(env, luid, *contact);
      if (!known.contains(h)) {
        auto identity = read_identity(env.rendered, *contact);
        if (!identity) continue;
        auto encoded = import_document(*contact, *identity, doc);
        if (!encoded) continue;
        if (!env.core("identity.contact.import", cbor::Value::array({cbor::Value::bytes(*encoded)}))) continue;
        known.insert(h);
      }
      if (!befriended.contains(h)) {
        // Befriended from a document made on another device (or before this
        // device joined the identity again): the contact's devices know the
        // identity by other devices than this one, whether or not this core
        // knew the contact for another of its identities.
        if (env.core("identity.contact.add", cbor::Value::array({cbor::Value::bytes(luid), cbor::Value::bytes(*contact)}))) {
          note_contact_learnt(env.state_dir, {luid_hex, h}, static_cast<std::int64_t>(env.now_seconds()) * 1000);
        }
        changed = true;
      }
    }
  }
  if (changed) (void)env.core("connection.check", cbor::Value::array({cbor::Value::integer(0)}));
  carry_out_removals(env, removed, known, own);
}

}  // namespace velk::dashboard
