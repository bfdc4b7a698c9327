// Identity documents to the core: signers a document lists and the core does
// not know (a device that joined on another device of ours) are added, so
// the core accepts their signatures; signers a document removed are taken
// out of the core, so it refuses their links and signatures. The document
// is the authority: a signer removed only in the core comes back here.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

namespace {

// The core's signers of one identity (hex ids), and those whose private key
// it holds.
struct CoreSigners {
  std::set<std::string> ids;
  std::set<std::string> with_key;
};

CoreSigners core_signers(const cbor::Value& core_identity) {
  CoreSigners out;
  if (const cbor::Value* signers = cbor_map_get(core_identity, "signers"); signers != nullptr && signers->is_array()) {
    for (const cbor::Value& s : signers->as_array()) {
      auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt;
      if (!id) continue;
      out.ids.insert(*id);
      const cbor::Value* key = cbor_map_get(s, "privkey");
      if (key != nullptr && key->is_bool() && key->as_bool()) out.with_key.insert(*id);
    }
  }
  return out;
}

// Adds the document's signers the core lacks; true when one was sent. The
// rendered document may lag its history (a render that failed): a signer
// the history removed is not added whatever the rendered row lists.
bool add_listed_signers(const MirrorEnv& env, const Bytes& uid, const cbor::Array& listed,
                        const std::set<std::string>& held, const std::set<std::string>& removed) {
  bool sent = false;
  for (const cbor::Value& s : listed) {
    auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt;
    if (!id || held.contains(*id) || removed.contains(*id)) continue;
    auto key_hex = cbor_map_text_or_hex(s, "pubkey");
    auto key = key_hex ? hex_decode(*key_hex) : std::nullopt;
    if (!key) continue;
    const cbor::Value* name = cbor_map_get(s, "name");
    (void)env.core("identity.signer.add",
                   cbor::Value::array({cbor::Value::bytes(uid), cbor::Value::bytes(*key),
                                       name != nullptr && name->is_text() ? *name : cbor::Value::text("")}));
    sent = true;
  }
  return sent;
}

// Takes the signers the document removed out of the core. The core erases
// the private key of a signer it removes, so a signer whose key it holds
// stays whatever the document says, and on our own identity so does this
// device's signer: without it the identity would stop being ours here, and
// the other devices already refuse it. While the core cannot say which
// signer is this device's, nothing is removed; the next pass asks again.
void remove_archived_signers(const MirrorEnv& env, const Bytes& uid, bool own, const CoreSigners& held,
                             const std::set<std::string>& removed) {
  std::vector<std::string> leaving;
  for (const std::string& id : removed) {
    if (held.ids.contains(id) && !held.with_key.contains(id)) leaving.push_back(id);
  }
  if (leaving.empty()) return;
  if (own) {
    const auto device = device_signer_id(env, uid);
    if (!device) return;
    std::erase(leaving, *device);
  }
  for (const std::string& id : leaving) {
    auto id_bytes = hex_decode(id);
    if (!id_bytes) continue;
    (void)env.core("identity.signer.remove", cbor::Value::array({cbor::Value::bytes(uid), cbor::Value::bytes(*id_bytes)}));
  }
}

}  // namespace

void push_signers(const MirrorEnv& env) {
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  bool sent = false;
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = entry.is_map() ? cbor_map_bytes(entry, "uid") : std::nullopt;
    if (!uid) continue;
    const bool own = own_identity_uid(entry).has_value();
    auto document = read_identity(env.rendered, *uid);
    if (!document) continue;
    const cbor::Value* signers = cbor_map_get(*document, "signers");
    const cbor::Array listed = own && signers != nullptr && signers->is_array() ? signers->as_array() : cbor::Array{};
    // A contact's core record is only cut down here, never added to.
    const std::set<std::string> removed = read_signer_history(env.rendered, *uid, env.store).removed;
    if (listed.empty() && removed.empty()) continue;
    auto got = env.core("identity.get", cbor::Value::array({cbor::Value::bytes(*uid)}));
    if (!got) continue;
    const CoreSigners held = got->is_map() ? core_signers(*got) : CoreSigners{};
    sent = add_listed_signers(env, *uid, listed, held.ids, removed) || sent;
    remove_archived_signers(env, *uid, own, held, removed);
  }
  if (sent) (void)env.core("connection.check", cbor::Value::array({cbor::Value::integer(0)}));
}

}  // namespace velk::dashboard
