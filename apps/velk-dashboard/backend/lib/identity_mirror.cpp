// Core to identity documents: the signers and hosts the core knows for our
// own identities are added to their signed identity documents, so every
// device (and the People page) sees them. Only entries are added or
// refreshed; the document is never created here and nothing is removed.
// The document is the authority for signers: a signer it removed is never
// added back from a core, and neither are the hosts that left with it
// (hosts_left.h). This device's host entry names this device's signer, so
// that removing the signer can take the host out with it.
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/hosts_left.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard {

namespace {

const cbor::Value* text_of(const cbor::Value& map, const char* key) {
  const cbor::Value* v = cbor_map_get(map, key);
  return v != nullptr && v->is_text() ? v : nullptr;
}

const cbor::Array* array_of(const cbor::Value& map, const char* key) {
  const cbor::Value* v = cbor_map_get(map, key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Replaces every element of `array` whose `key` is `id` by `item`, at the end.
void replace_item(const MirrorEnv& env, const Bytes& uid, const char* array, const char* key, const Bytes& id,
                  cbor::Value item) {
  document::Update update;
  update.pull[array] = cbor::Value::map({{text_key(key), cbor::Value::bytes(id)}});
  update.push[array] = std::move(item);
  document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(uid))};
  (void)document::edit(*env.store, std::move(filter), update, uid, std::nullopt);
}

struct LocalHost {
  std::optional<Bytes> id;
  std::optional<std::string> name;
};

// This device's signer of one identity, asked of the core once and only
// when an entry of this host is written or lacks it.
class DeviceSigner {
 public:
  DeviceSigner(const MirrorEnv& env, const Bytes& uid) : env_(env), uid_(uid) {}
  const std::optional<Bytes>& id() {
    if (!asked_) {
      asked_ = true;
      if (auto hex = device_signer_id(env_, uid_)) id_ = hex_decode(*hex);
    }
    return id_;
  }
  // `item` with the signer after its `hostId`, when the signer is known.
  cbor::Value tied(cbor::Map item) {
    if (id()) item.insert(item.begin() + 1, {text_key("signerId"), cbor::Value::bytes(*id_)});
    return cbor::Value::map(std::move(item));
  }

 private:
  const MirrorEnv& env_;
  const Bytes& uid_;
  bool asked_ = false;
  std::optional<Bytes> id_;
};

// Takes the hosts that left with a removed signer out of the document: a
// removal made before removals took a device's hosts along, or a copy of
// the entry that a device still held.
void drop_left_hosts(const MirrorEnv& env, const Bytes& uid, const cbor::Array* doc_hosts,
                     const std::set<std::string>& left) {
  if (doc_hosts == nullptr || left.empty()) return;
  for (const cbor::Value& h : *doc_hosts) {
    auto id = h.is_map() ? mirror_host_id(h) : std::nullopt;
    auto id_bytes = id && left.contains(*id) ? hex_decode(*id) : std::nullopt;
    if (!id_bytes) continue;
    document::Update update;
    update.pull["hosts"] = cbor::Value::map({{text_key("hostId"), cbor::Value::bytes(*id_bytes)}});
    document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(uid))};
    (void)document::edit(*env.store, std::move(filter), update, uid, std::nullopt);
  }
}

void mirror_signers(const MirrorEnv& env, const Bytes& uid, const cbor::Value& document, const cbor::Array& core_signers) {
  std::map<std::string, Bytes> pubkeys;
  if (auto exported = env.core("identity.export", cbor::Value::array({cbor::Value::bytes(uid)}))) {
    if (const cbor::Array* signers = array_of(exported.value(), "signers")) {
      for (const cbor::Value& s : *signers) {
        if (!s.is_map()) continue;
        auto id = cbor_map_text_or_hex(s, "signerId");
        auto key = cbor_map_bytes(s, "pubkey");
        if (id && key) pubkeys[*id] = *key;
      }
    }
  }
  std::set<std::string> known;
  if (const cbor::Array* signers = array_of(document, "signers")) {
    for (const cbor::Value& s : *signers) {
      if (auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt) known.insert(*id);
    }
  }
  // A signer the document removed stays removed: the core that still holds
  // it is about to drop it (push_signers), and a copy from it must not undo
  // the removal.
  const std::set<std::string> removed = read_signer_history(env.rendered, uid, env.store).removed;
  for (const cbor::Value& s : core_signers) {
    auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt;
    if (!id || known.contains(*id) || removed.contains(*id)) continue;
    auto id_bytes = hex_decode(*id);
    if (!id_bytes) continue;
    cbor::Map item{{text_key("signerId"), cbor::Value::bytes(*id_bytes)}};
    if (const cbor::Value* name = text_of(s, "name")) item.emplace_back(text_key("name"), *name);
    if (auto key = pubkeys.find(*id); key != pubkeys.end()) item.emplace_back(text_key("pubkey"), cbor::Value::bytes(key->second));
    replace_item(env, uid, "signers", "signerId", *id_bytes, cbor::Value::map(std::move(item)));
  }
}

void tie_local_host(const MirrorEnv& env, const Bytes& uid, const cbor::Array& doc_hosts, const std::string& local_hex,
                    DeviceSigner& signer) {
  for (const cbor::Value& h : doc_hosts) {
    if (!h.is_map() || mirror_host_id(h) != local_hex) continue;
    if (cbor_map_text_or_hex(h, "signerId") || !signer.id()) return;
    auto id_bytes = hex_decode(local_hex);
    if (!id_bytes) return;
    cbor::Map item{{text_key("hostId"), cbor::Value::bytes(*id_bytes)}};
    for (const auto& [key, value] : h.as_map()) {
      if (key.is_text() && (key.as_text() == "hostId" || key.as_text() == "host_id" || key.as_text() == "signerId")) continue;
      item.emplace_back(key, value);
    }
    replace_item(env, uid, "hosts", "hostId", *id_bytes, signer.tied(std::move(item)));
    return;
  }
}

void mirror_hosts(const MirrorEnv& env, const Bytes& uid, const cbor::Value& document, const cbor::Array& core_hosts,
                  const LocalHost& local) {
  const cbor::Array* doc_hosts = array_of(document, "hosts");
  const auto read = read_hosts_left(uid, env.store);
  // Which hosts left is not known (the log could not be read): a host the
  // core lists written back now would bring a removed device's host back.
  if (!read) return;
  const std::set<std::string>& left = *read;
  drop_left_hosts(env, uid, doc_hosts, left);
  DeviceSigner signer(env, uid);
  bool tied = false;  // this host's entry was written with its signer
  std::set<std::string> doc_ids;
  if (doc_hosts != nullptr) {
    for (const cbor::Value& h : *doc_hosts) {
      if (auto id = mirror_host_id(h)) doc_ids.insert(*id);
    }
  }
  const std::optional<std::string> local_hex = local.id ? std::optional(hex_encode(*local.id)) : std::nullopt;

  // Hosts the core lists and the document lacks.
  for (const cbor::Value& h : core_hosts) {
    auto id = h.is_map() ? mirror_host_id(h) : std::nullopt;
    if (!id || doc_ids.contains(*id) || left.contains(*id)) continue;
    auto id_bytes = hex_decode(*id);
    if (!id_bytes) continue;
    cbor::Map item{{text_key("hostId"), cbor::Value::bytes(*id_bytes)}};
    if (const cbor::Value* name = text_of(h, "name")) {
      item.emplace_back(text_key("name"), *name);
    } else if (local_hex == *id && local.name) {
      item.emplace_back(text_key("name"), cbor::Value::text(*local.name));
    }
    if (const cbor::Value* t = cbor_map_get(h, "transports")) item.emplace_back(text_key("transports"), *t);
    if (const cbor::Value* role = cbor_map_get(h, "role")) item.emplace_back(text_key("role"), *role);
    const bool own_host = local_hex == *id;
    tied = tied || own_host;
    replace_item(env, uid, "hosts", "hostId", *id_bytes,
                 own_host ? signer.tied(std::move(item)) : cbor::Value::map(std::move(item)));
  }

  if (local.id) {
    // This host's transports, when the core reports others than the document.
    if (doc_hosts != nullptr) {
      const cbor::Value* doc_host = nullptr;
      const cbor::Value* core_host = nullptr;
      for (const cbor::Value& h : *doc_hosts) {
        if (mirror_host_id(h) == local_hex) {
          doc_host = &h;
          break;
        }
      }
      for (const cbor::Value& h : core_hosts) {
        if (mirror_host_id(h) == local_hex) {
          core_host = &h;
          break;
        }
      }
      if (doc_host != nullptr && core_host != nullptr) {
        auto core_transports = mirror_host_transports(*core_host);
        if (!core_transports.empty() && core_transports != mirror_host_transports(*doc_host)) {
          cbor::Map item{{text_key("hostId"), cbor::Value::bytes(*local.id)}};
          if (const cbor::Value* name = text_of(*doc_host, "name")) item.emplace_back(text_key("name"), *name);
          if (const cbor::Value* role = text_of(*doc_host, "role")) item.emplace_back(text_key("role"), *role);
          if (const cbor::Value* pub = cbor_map_get(*doc_host, "public"); pub != nullptr && pub->is_bool() && pub->as_bool()) {
            item.emplace_back(text_key("public"), cbor::Value::boolean(true));
          }
          cbor::Array texts;
          for (auto& t : core_transports) texts.push_back(cbor::Value::text(t));
          item.emplace_back(text_key("transports"), cbor::Value::array(std::move(texts)));
          tied = true;
          replace_item(env, uid, "hosts", "hostId", *local.id, signer.tied(std::move(item)));
        }
      }
    }
    // This host, when neither side lists it.
    bool listed = doc_ids.contains(*local_hex);
    for (const cbor::Value& h : core_hosts) listed = listed || mirror_host_id(h) == local_hex;
    if (!listed) {
      cbor::Map item{{text_key("hostId"), cbor::Value::bytes(*local.id)}};
      if (local.name) item.emplace_back(text_key("name"), cbor::Value::text(*local.name));
      tied = true;
      replace_item(env, uid, "hosts", "hostId", *local.id, signer.tied(std::move(item)));
    }
    // This host's entry without its signer (written before entries named
    // it, or by another device): the signer is added, the rest kept.
    if (!tied && doc_hosts != nullptr) tie_local_host(env, uid, *doc_hosts, *local_hex, signer);
  }

  // Names for document hosts that have none, from the core's entry.
  if (doc_hosts == nullptr) return;
  for (const cbor::Value& h : core_hosts) {
    auto id = h.is_map() ? mirror_host_id(h) : std::nullopt;
    const cbor::Value* name = id ? text_of(h, "name") : nullptr;
    if (name == nullptr || name->as_text().empty()) continue;
    const cbor::Value* doc_host = nullptr;
    for (const cbor::Value& d : *doc_hosts) {
      if (mirror_host_id(d) == id) {
        doc_host = &d;
        break;
      }
    }
    if (doc_host == nullptr) continue;
    if (const cbor::Value* own = cbor_map_get(*doc_host, "name"); own != nullptr && (!own->is_text() || !own->as_text().empty())) {
      continue;
    }
    auto id_bytes = hex_decode(*id);
    if (!id_bytes) continue;
    cbor::Map item{{text_key("hostId"), cbor::Value::bytes(*id_bytes)}};
    for (const auto& [key, value] : doc_host->as_map()) {
      if (key.is_text() && (key.as_text() == "hostId" || key.as_text() == "host_id" || key.as_text() == "name")) continue;
      item.emplace_back(key, value);
    }
    item.emplace_back(text_key("name"), *name);
    replace_item(env, uid, "hosts", "hostId", *id_bytes, cbor::Value::map(std::move(item)));
  }
}

}  // namespace

void mirror_identities(const MirrorEnv& env) {
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  LocalHost local;
  if (auto host = env.core("host.get", cbor::Value::array()); host && host->is_map()) {
    local.id = cbor_map_bytes(*host, "hid");
    if (const cbor::Value* name = text_of(*host, "name")) local.name = name->as_text();
  }
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = own_identity_uid(entry);
    if (!uid || uid->size() != document::Hash::kSize) continue;
    auto document = read_identity(env.rendered, *uid);
    if (!document) {
      // Not here yet: ask the identity's other devices for it.
      trigger_root_pulls(env, *uid, *uid);
      continue;
    }
    auto got = env.core("identity.get", cbor::Value::array({cbor::Value::bytes(*uid)}));
    if (!got) continue;
    const bool usable = got->is_map() && !got->as_map().empty();
    if (usable) {
      if (const cbor::Array* signers = array_of(got.value(), "signers")) mirror_signers(env, *uid, *document, *signers);
    }
    const cbor::Array none;
    const cbor::Array* core_hosts = usable ? array_of(got.value(), "hosts") : nullptr;
    mirror_hosts(env, *uid, *document, core_hosts != nullptr ? *core_hosts : none, local);
  }
}

}  // namespace velk::dashboard
