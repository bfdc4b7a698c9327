// Identity documents to the core: signers a document lists and the core does
// not know (a device that joined on another device of ours) are added, so
// the core accepts their signatures; signers a document removed are taken
// out of the core, so it refuses their links and signatures. The document
// is the authority: a signer removed only in the core comes back here.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "identity_log_cache.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/dashboard/removal_notice.h"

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

// The core's running links from `signer` (hex id) of `uid`: their slots
// (cid) and hosts (hex ids).
struct SignerLinks {
  std::vector<std::int64_t> cids;
  std::set<std::string> hosts;
};

SignerLinks signer_links(const MirrorEnv& env, const Bytes& uid, const std::string& signer) {
  SignerLinks out;
  auto links = env.core("connection.list", cbor::Value::array());
  if (!links || !links->is_array()) return out;
  for (const cbor::Value& link : links->as_array()) {
    if (!link.is_map() || cbor_map_bytes(link, "ruid") != uid) continue;
    if (cbor_map_text_or_hex(link, "signerId") != signer) continue;
    const cbor::Value* cid = cbor_map_get(link, "cid");
    if (cid != nullptr && cid->is_integer()) out.cids.push_back(static_cast<std::int64_t>(cid->as_integer()));
    if (auto host = cbor_map_bytes(link, "rhid")) out.hosts.insert(hex_encode(*host));
  }
  return out;
}

// The entries of `uid`'s log that removed `signer` (hex id): those signed at
// the time its removal took effect.
std::set<document::Hash> removal_entries(const MirrorEnv& env, const Bytes& uid, const std::string& signer) {
  std::set<document::Hash> entries;
  const auto root = document::Hash::from_bytes(uid);
  const auto id = hex_decode(signer);
  if (env.store == nullptr || !env.store->persistence || !root || !id) return entries;
  const auto answer = identity_rule::stored_answer(*env.store, *root);
  if (!answer) return entries;
  const auto fate = answer->signers().find(*id);
  if (fate == answer->signers().end() || fate->second.current || fate->second.removed_at == 0) return entries;
  const auto log = merge_ordered_log(*env.store->persistence, *root);
  for (const document::LogEntry& entry : log.value_or(std::vector<document::LogEntry>{})) {
    if (entry.time == fate->second.removed_at) entries.insert(entry.hash);
  }
  return entries;
}

// Whether our removed device `signer` keeps its links to hear of its
// removal from us (removal_notice.h).
bool keeps_links(const MirrorEnv& env, const Bytes& uid, const std::string& signer) {
  const auto links = signer_links(env, uid, signer);
  if (links.hosts.empty()) return false;
  return env.removal_notice->open(hex_encode(uid), signer, removal_entries(env, uid, signer), links.hosts);
}

// Ends the links of the removed devices whose notice is over.
void end_noticed_links(const MirrorEnv& env) {
  for (const auto& [uid_hex, signer] : env.removal_notice->due()) {
    const auto uid = hex_decode(uid_hex);
    if (!uid) continue;
    for (const std::int64_t cid : signer_links(env, *uid, signer).cids) {
      (void)env.core("connection.disconnect", cbor::Value::array({cbor::Value::integer(cid)}));
    }
  }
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
    cbor::Value args = cbor::Value::array({cbor::Value::bytes(uid), cbor::Value::bytes(*id_bytes)});
    if (own && env.removal_notice && keeps_links(env, uid, id)) continue;
    (void)env.core("identity.signer.remove", std::move(args));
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
  if (env.removal_notice) end_noticed_links(env);
  if (sent) (void)env.core("connection.check", cbor::Value::array({cbor::Value::integer(0)}));
}

}  // namespace velk::dashboard
