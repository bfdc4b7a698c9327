#include "velk/dashboard/identity_share_resolver.h"

#include <algorithm>
#include <cctype>

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/document.h"

namespace velk::dashboard {

namespace {

// A field holding a uid: a byte string read as its lower-case hex, or a text
// read in lower case (hex written by hand may be upper case).
std::optional<std::string> uid_text(const cbor::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_bytes()) return hex_encode(v->as_bytes());
  if (!v->is_text()) return std::nullopt;
  std::string s = v->as_text();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool lists_contact(const std::vector<cbor::Value>& contacts, const std::string& contact_hex) {
  for (const cbor::Value& contact : contacts) {
    // A contact the owner removed is nobody's contact any more.
    if (removed_at(contact)) continue;
    if (uid_text(cbor_map_get(contact, "contactUid")) == contact_hex) return true;
  }
  return false;
}

bool core_lists(const std::vector<cbor::Value>& contacts, std::span<const std::uint8_t> uid) {
  for (const cbor::Value& contact : contacts) {
    const cbor::Value* v = cbor_map_get(contact, "uid");
    if (v != nullptr && v->is_bytes() && std::equal(v->as_bytes().begin(), v->as_bytes().end(), uid.begin(), uid.end())) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<cbor::Value> read_contacts(const RenderedDb& rendered, const Bytes& uid) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    auto guard = rendered->lock();
    rows = row_json(guard.db(), "contact");
  }
  const std::string wanted = hex_encode(uid);
  std::vector<cbor::Value> out;
  for (auto& [hash, content] : rows) {
    auto value = json_text_to_cbor(content);
    if (!value || !value->is_map()) continue;
    if (uid_text(cbor_map_get(*value, "uid")) == wanted) out.push_back(std::move(*value));
  }
  return out;
}

bool IdentityShareResolver::is_visible(const cbor::Value*, std::span<const std::uint8_t> peer_uid,
                                       const document::Hash& owner, const document::Document& document) {
  if (document.doc_type() != std::optional<std::string>("identity")) return false;
  // A later version names its root, the identity's uid; the genesis is its
  // own root and is asked for under its own hash.
  if (auto root = document.root(); root && *root != owner) return false;
  const Bytes owner_uid(owner.bytes().begin(), owner.bytes().end());
  const Bytes peer(peer_uid.begin(), peer_uid.end());
  const std::string owner_hex = hex_encode(owner_uid);
  // Another device of one of our own identities gets the documents of that
  // identity's contacts: they are its own to know, and a device that joined
  // has no other way to its contacts before its core knows them.
  if (read_identity_luid(rendered_, peer) == peer && lists_contact(read_contacts(rendered_, peer), owner_hex)) {
    return true;
  }
  // Only this device's own identities: their documents are kept under
  // themselves, a contact's under the identity that pulled it. Otherwise a
  // contact could pull our other contacts' documents, by a contact document
  // of its own that names them.
  if (read_identity_luid(rendered_, owner_uid) != owner_uid) return false;
  const std::string peer_hex = hex_encode(peer);
  if (lists_contact(read_contacts(rendered_, owner_uid), peer_hex)) return true;
  if (lists_contact(read_contacts(rendered_, peer), owner_hex)) return true;
  if (core_lists(list_core_contacts(kernel_, owner_uid), peer_uid)) return true;
  return core_lists(list_core_contacts(kernel_, peer), owner_uid);
}

}  // namespace velk::dashboard
