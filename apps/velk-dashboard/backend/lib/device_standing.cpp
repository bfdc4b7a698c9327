/*
 * Tells whether this device has lost its place in an identity, by holding the signer keys the core
 * has against the signer history kept with the identity's document. Both refusals ask the core for
 * its identity list on each call, run it through the same check and turn a hit into a sentence for
 * the user; an empty result means no objection.
 */
#include "velk/dashboard/device_standing.h"

#include <set>

#include <fmt/format.h>

#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

namespace {

// The signers (hex) of one core entry whose private key the core holds.
std::set<std::string> held_keys(const cbor::Value& entry) {
  std::set<std::string> out;
  const cbor::Value* signers = cbor_map_get(entry, "signers");
  if (signers == nullptr || !signers->is_array()) return out;
  for (const cbor::Value& s : signers->as_array()) {
    const cbor::Value* key = cbor_map_get(s, "privkey");
    // A signer counts only with a readable id and a privkey that is the boolean true; an entry of
    // another shape is passed over.
    auto id = s.is_map() ? cbor_map_text_or_hex(s, "signerId") : std::nullopt;
    if (id && key != nullptr && key->is_bool() && key->as_bool()) out.insert(*id);
  }
  return out;
}

// One held signer that is still current outweighs the removed ones: with a and b held, a removed
// and b current, the answer is false. Held signers that the history has in neither set give false
// too, so an unknown signer is not taken for a removal.
bool removed_here(const std::set<std::string>& held, const SignerHistory& history) {
  bool removed = false;
  for (const std::string& id : held) {
    if (history.current.contains(id)) return false;
    removed = removed || history.removed.contains(id);
  }
  return removed;
}

}  // namespace

std::string removed_device_words(const std::string& name) {
  return fmt::format("This device was removed from {} and can no longer act for it.", name.empty() ? "this identity" : name);
}

// Keyed by the uid in hex, with the identity's name as the value. The name stays empty when no
// document or no text name is found, and removed_device_words then says "this identity".
std::map<std::string, std::string> identities_removed_here(const cbor::Value& core_list, const RenderedDb& rendered,
                                                           const document::DocumentStore* store) {
  std::map<std::string, std::string> out;
  if (!core_list.is_array()) return out;
  for (const cbor::Value& entry : core_list.as_array()) {
    auto uid = own_identity_uid(entry);
    if (!uid) continue;
    const std::set<std::string> held = held_keys(entry);
    if (held.empty() || !removed_here(held, read_signer_history(rendered, *uid, store))) continue;
    std::string name;
    if (auto document = read_identity(rendered, *uid)) {
      if (const cbor::Value* n = cbor_map_get(*document, "name"); n != nullptr && n->is_text()) name = n->as_text();
    }
    out.emplace(hex_encode(*uid), std::move(name));
  }
  return out;
}

std::optional<std::string> removed_device_refusal(const CoreCall& core, const RenderedDb& rendered,
                                                  const document::DocumentStore* store, const Bytes& uid) {
  auto list = core("identity.list", cbor::Value::array());
  // A core that does not answer gives no refusal: only a removal that was found stops the caller.
  if (!list) return std::nullopt;
  const auto removed = identities_removed_here(list.value(), rendered, store);
  auto found = removed.find(hex_encode(uid));
  if (found == removed.end()) return std::nullopt;
  return removed_device_words(found->second);
}

std::optional<std::string> removed_device_refusal(const DashboardContext& ctx, const Bytes& uid) {
  const CoreCall core = [&ctx](const std::string& op, cbor::Value args) {
    return core_call(*ctx.services, op, std::move(args));
  };
  return removed_device_refusal(core, ctx.rendered, ctx.services->store.get(), uid);
}

// Refuses as soon as one identity this device was removed from lists the contact, even if another
// identity in good standing lists it as well. The first such identity in the core's order gives
// the name.
std::optional<std::string> contact_removal_refusal(const CoreCall& core, const RenderedDb& rendered,
                                                   const document::DocumentStore* store, const Bytes& contact) {
  auto list = core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return std::nullopt;
  const auto removed = identities_removed_here(list.value(), rendered, store);
  for (const cbor::Value& entry : list->as_array()) {
    auto uid = own_identity_uid(entry);
    // An entry without an own uid ends up at removed.end(), leaves contacts null and is skipped
    // below.
    auto found = uid ? removed.find(hex_encode(*uid)) : removed.end();
    const cbor::Value* contacts = found != removed.end() ? cbor_map_get(entry, "contacts") : nullptr;
    if (contacts == nullptr || !contacts->is_array()) continue;
    for (const cbor::Value& c : contacts->as_array()) {
      if (c.is_bytes() && c.as_bytes() == contact) return removed_device_words(found->second);
    }
  }
  return std::nullopt;
}

std::optional<std::string> contact_removal_refusal(const DashboardContext& ctx, const Bytes& contact) {
  const CoreCall core = [&ctx](const std::string& op, cbor::Value args) {
    return core_call(*ctx.services, op, std::move(args));
  };
  return contact_removal_refusal(core, ctx.rendered, ctx.services->store.get(), contact);
}

}  // namespace velk::dashboard
