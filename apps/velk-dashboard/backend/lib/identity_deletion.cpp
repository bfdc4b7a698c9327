/*
 * Deletes an identity through the core and clears what the dashboard holds for it. For an own
 * identity, its contacts are read first, then the core removes it, and only after that succeeds
 * are its unshared contacts, its local records and its documents dropped. For another uid the
 * core's removal is all that happens.
 */
#include "velk/dashboard/identity_deletion.h"

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/store_ops/trash.h"

namespace velk::dashboard {

namespace {

// The document types an own identity keeps of its own, each under its uid.
constexpr std::array<const char*, 3> kIdentityDocumentTypes = {"contact", "request", "pullRoots"};

// The uids (hex) the core lists as contacts of `uid`; none when it cannot say.
std::set<std::string> contacts_of(const MirrorEnv& env, const Bytes& uid) {
  std::set<std::string> out;
  auto contacts = env.core("identity.contact.list", cbor::Value::array({cbor::Value::bytes(uid)}));
  if (!contacts || !contacts->is_array()) return out;
  for (const cbor::Value& c : contacts->as_array()) {
    // Entries that are not maps or carry no uid are skipped.
    if (auto contact = c.is_map() ? cbor_map_bytes(c, "uid") : std::nullopt) out.insert(hex_encode(*contact));
  }
  return out;
}

// Finds the documents by the uid inside their rendered content, then forgets each from its root
// hash.
void forget_documents_of(const MirrorEnv& env, const std::string& uid_hex) {
  for (const char* type : kIdentityDocumentTypes) {
    std::vector<std::pair<Bytes, std::string>> rows;
    {
      // The guard ends with this block, so the forgetting below works on copied rows without this
      // lock.
      auto guard = env.rendered->lock();
      rows = row_json(guard.db(), type);
    }
    for (const auto& [hash, content] : rows) {
      auto doc = json_text_to_cbor(content);
      auto root = document::Hash::from_bytes(hash);
      if (!doc || !root || cbor_id_text(cbor_map_get(*doc, "uid")) != uid_hex) continue;
      std::vector<document::RenderOp> ops;
      std::vector<document::Hash> forgotten;
      // A failure is logged and the loop goes on, so one document does not hold back the rest.
      if (auto done = document::cascade_forget(*env.store, *root, ops, forgotten); !done) {
        std::fprintf(stderr, "[identity.remove] could not forget a %s document: %s\n", type,
                     done.error().display().c_str());
      }
    }
  }
}

}  // namespace

Result<cbor::Value, std::string> delete_identity(const MirrorEnv& env, const Bytes& uid) {
  const cbor::Value remove_args = cbor::Value::array({cbor::Value::bytes(uid)});
  std::vector<Bytes> own;
  if (auto list = env.core("identity.list", cbor::Value::array()); list && list->is_array()) {
    for (const cbor::Value& entry : list->as_array()) {
      if (auto o = own_identity_uid(entry)) own.push_back(*o);
    }
  }
  // A failed identity.list leaves the list empty and ends here too.
  if (std::find(own.begin(), own.end(), uid) == own.end()) return env.core("identity.remove", remove_args);

  // The contacts it made: those no other own identity keeps as well.
  std::set<std::string> made = contacts_of(env, uid);
  // If uid has contacts a, b and c and another own identity has b, a and c remain; if c is itself
  // an own identity, only a is removed.
  std::set<std::string> own_hex;
  for (const Bytes& other : own) {
    own_hex.insert(hex_encode(other));
    if (other == uid) continue;
    for (const std::string& kept : contacts_of(env, other)) made.erase(kept);
  }
  auto answer = env.core("identity.remove", remove_args);
  // Returning before anything else is dropped leaves contacts and local records whole for another
  // try.
  if (!answer) return answer;
  for (const std::string& contact : made) {
    auto contact_uid = hex_decode(contact);
    if (!contact_uid || own_hex.contains(contact)) continue;
    (void)env.core("identity.remove", cbor::Value::array({cbor::Value::bytes(*contact_uid)}));
  }
  forget_deleted_identity(env.state_dir, uid);
  forget_documents_of(env, hex_encode(uid));
  return answer;
}

// Covers only the records under the state directory; documents in the store are left to
// forget_documents_of.
void forget_deleted_identity(const std::filesystem::path& state_dir, const Bytes& uid) {
  const std::string luid = hex_encode(uid);
  forget_removals_of(state_dir, luid);
  forget_learnt_of(state_dir, luid);
}

}  // namespace velk::dashboard
