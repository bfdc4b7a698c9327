// Identity documents to the core: signers a document lists and the core does
// not know (a device that joined on another device of ours) are added, so
// the core accepts their signatures.
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

void push_signers(const MirrorEnv& env) {
  auto list = env.core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  bool sent = false;
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = own_identity_uid(entry);
    if (!uid) continue;
    auto document = read_identity(env.rendered, *uid);
    if (!document) continue;
    const cbor::Value* signers = cbor_map_get(*document, "signers");
    if (signers == nullptr || !signers->is_array()) continue;
    const cbor::Array wanted = signers->as_array();
    auto got = env.core("identity.get", cbor::Value::array({cbor::Value::bytes(*uid)}));
    if (!got) continue;
    std::set<std::string> known;
    if (const cbor::Value* core_signers = cbor_map_get(*got, "signers"); core_signers != nullptr && core_signers->is_array()) {
      for (const cbor::Value& s : core_signers->as_array()) {
        if (auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt) known.insert(*id);
      }
    }
    for (const cbor::Value& s : wanted) {
      auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt;
      if (!id || known.contains(*id)) continue;
      auto key_hex = cbor_map_text_or_hex(s, "pubkey");
      auto key = key_hex ? hex_decode(*key_hex) : std::nullopt;
      if (!key) continue;
      const cbor::Value* name = cbor_map_get(s, "name");
      (void)env.core("identity.signer.add",
                     cbor::Value::array({cbor::Value::bytes(*uid), cbor::Value::bytes(*key),
                                         name != nullptr && name->is_text() ? *name : cbor::Value::text("")}));
      sent = true;
    }
  }
  if (sent) (void)env.core("connection.check", cbor::Value::array({cbor::Value::integer(0)}));
}

}  // namespace velk::dashboard
