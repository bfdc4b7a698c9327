#include "velk/dashboard/core_mirror.h"

#include <cstdio>
#include <string_view>

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/signer_proof_push.h"
#include "velk/document/store_ops/edit.h"
#include "velk/sdk/log_switch.h"

namespace velk::dashboard {

std::uint64_t MirrorEnv::now_seconds() const { return clock ? clock() : dashboard::now_seconds(); }

std::optional<cbor::Value> read_identity(const RenderedDb& rendered, const Bytes& uid) {
  auto content = read_identity_content(rendered, uid);
  if (!content) return std::nullopt;
  return json_text_to_cbor(*content);
}

std::optional<std::string> mirror_host_id(const cbor::Value& host) {
  for (const char* key : {"hostId", "host_id"}) {
    const cbor::Value* v = cbor_map_get(host, key);
    if (v == nullptr) continue;
    if (v->is_bytes()) return hex_encode(v->as_bytes());
    if (v->is_text()) return v->as_text();
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> mirror_host_transports(const cbor::Value& host) {
  std::vector<std::string> out;
  const cbor::Value* v = cbor_map_get(host, "transports");
  if (v == nullptr || !v->is_array()) return out;
  for (const cbor::Value& t : v->as_array()) {
    if (t.is_text()) out.push_back(t.as_text());
  }
  return out;
}

std::optional<Bytes> own_identity_uid(const cbor::Value& entry) {
  if (!entry.is_map()) return std::nullopt;
  const cbor::Value* own = cbor_map_get(entry, "privkey");
  if (own == nullptr || !own->is_bool() || !own->as_bool()) return std::nullopt;
  return cbor_map_bytes(entry, "uid");
}

std::optional<std::string> device_signer_id(const MirrorEnv& env, const Bytes& uid) {
  // A constant, not a static object: the mirror thread may still ask while the process exits.
  constexpr std::string_view kProbe = "velk: which signer is this device";
  auto signed_probe = env.core("identity.sign", cbor::Value::array({cbor::Value::bytes(uid),
                                                                    cbor::Value::bytes(Bytes(kProbe.begin(), kProbe.end()))}));
  if (!signed_probe || !signed_probe->is_map()) return std::nullopt;
  return cbor_map_text_or_hex(*signed_probe, "signerId");
}

void mirror_trace(const char* what) {
  if (sdk::log_switch_on("VELK_MIRROR_LOG")) std::fprintf(stderr, "[mirror] %s\n", what);
}

void CoreMirror::pass(const MirrorEnv& env) {
  mirror_trace("pass");
  mirror_identities(env);
  const bool new_contact = mirror_contacts(env);
  mirror_requests(env);
  push(env);
  // A contact made by a request is linked only at the core's next upkeep
  // (up to a minute): the request's own link closes once it is decided. Ask
  // for the link now, after the push has listed the contact's identity among
  // the roots to pull, so the new contact's identity document comes at once.
  if (new_contact) (void)env.core("connection.check", cbor::Value::array({cbor::Value::integer(0)}));
}

void CoreMirror::push(const MirrorEnv& env) {
  mirror_trace("push");
  push_signers(env);
  proofs_.run(env);
  hosts_.run(env.core, env.rendered, env.store);
  push_contacts(env);
  push_join_window(env);
}

Result<cbor::Value, std::string> CoreMirror::remove_contact(const MirrorEnv& env, const Bytes& contact) {
  const std::string contact_hex = hex_encode(contact);
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    auto guard = env.rendered->lock();
    rows = row_json(guard.db(), "contact");
  }
  for (const auto& [hash, content] : rows) {
    auto doc = json_text_to_cbor(content);
    if (!doc || cbor_id_text(cbor_map_get(*doc, "contactUid")) != contact_hex || removed_at(*doc)) continue;
    auto luid_hex = cbor_id_text(cbor_map_get(*doc, "uid"));
    auto luid = luid_hex ? hex_decode(*luid_hex) : std::nullopt;
    if (!luid) continue;
    document::Update update;
    update.set["removed"] = cbor::Value::integer(static_cast<std::int64_t>(now_millis()));
    document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(hash))};
    if (auto deleted = document::edit(*env.store, std::move(filter), update, *luid, std::nullopt); !deleted) {
      return err(deleted.error().display());
    }
  }
  auto answer = env.core("identity.remove", cbor::Value::array({cbor::Value::bytes(contact)}));
  if (!answer) return answer;
  // Noted only once the core has let go of it: until then the push takes
  // the contact out again.
  for (const auto& [pair, at] : removed_contacts(*env.store, env.rendered)) {
    if (pair.second == contact_hex) note_removal_carried_out(env.state_dir, pair, at);
  }
  return answer;
}

}  // namespace velk::dashboard
