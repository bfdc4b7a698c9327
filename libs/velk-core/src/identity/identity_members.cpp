// Signers, contacts and hosts of a stored identity. Every change writes the
// whole file, but for the put and merge forms, which change memory alone
// (for a caller that writes the file once after several changes); a call
// that changes nothing writes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"

namespace {

// Signers are matched by public key alone; name and private key play no part.
int find_signer_index(const velk_identity& id, const uint8_t* public_key) {
  for (int i = 0; i < id.signer_count; ++i) {
    if (std::memcmp(id.signers[i].public_key, public_key, 32) == 0) return i;
  }
  return -1;
}

// Order counts: the same addresses in another order are a different list.
bool same_transports(const velk_host& a, const velk_host& b) {
  if (a.transport_count != b.transport_count) return false;
  for (int i = 0; i < a.transport_count && i < kVelkMaxTransports; ++i) {
    if (std::strncmp(a.transports[i], b.transports[i], kVelkTransportSize) != 0) return false;
  }
  return true;
}

// Applies the merge rules to a stored host; true when any rule fired. Stored
// names, roles and the public flag are never taken back, last seen never
// goes back.
bool merge_host(velk_host& stored, const velk_host& in) {
  bool changed = false;
  // An empty incoming list says nothing about transports and leaves the stored ones; any other
  // list replaces them whole.
  if (in.transport_count > 0 && !same_transports(stored, in)) {
    std::memcpy(stored.transports, in.transports, sizeof stored.transports);
    stored.transport_count = std::min<uint8_t>(in.transport_count, kVelkMaxTransports);
    changed = true;
  }
  if (in.name[0] && !stored.name[0]) {
    velk_copy_text(stored.name, sizeof stored.name, in.name);
    changed = true;
  }
  if (in.role[0] && !stored.role[0]) {
    velk_copy_text(stored.role, sizeof stored.role, in.role);
    changed = true;
  }
  if (in.last_seen != 0 && in.last_seen > stored.last_seen) {
    stored.last_seen = in.last_seen;
    changed = true;
  }
  if (in.is_public && !stored.is_public) {
    stored.is_public = 1;
    changed = true;
  }
  return changed;
}

}  // namespace

// An identity with a private key here is exempt, and without a `declined` callback no key counts
// as declined.
bool velk_identity_key_declined(const velk_identity_db* db, const velk_identity& id, const uint8_t key[32]) {
  return !id.has_private_key && db->env.declined && db->env.declined(key);
}

// Returns 1 when added, 0 when the key is already there or declined, -1 when the identity is
// unknown or full. The duplicate test comes before the limit, so a full identity still answers 0
// for a key it holds.
int velk_identity_put_signer(velk_identity_db* db, const uint8_t* uid, const velk_signer& signer) {
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) return -1;
  if (find_signer_index(*id, signer.public_key) >= 0) return 0;
  if (velk_identity_key_declined(db, *id, signer.public_key)) return 0;
  if (id->signer_count >= kVelkMaxSigners) return -1;
  id->signers[id->signer_count++] = signer;
  if (signer.has_private_key) id->has_private_key = 1;
  uint8_t sid[32];
  velk_signer_id(signer.public_key, sid);
  // The refusal record goes by signer id, so the id is derived from the key first.
  db->refusals.note_added(uid, sid);
  return 1;
}

// Saves only after a real addition. 0 means either that the file was written or that there was
// nothing to add.
int velk_identity_add_signer(velk_identity_db* db, const uint8_t* uid, const velk_signer& signer) {
  int put = velk_identity_put_signer(db, uid, signer);
  return put == 1 ? velk_identity_db_save(db) : put;
}

int velk_identity_remove_signer(velk_identity_db* db, const uint8_t* uid,
                                const velk_signer& signer) {
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) return -1;
  int at = find_signer_index(*id, signer.public_key);
  if (at < 0) return -1;
  uint8_t sid[32];
  // The id is taken before the shift below, which puts another signer in this slot.
  velk_signer_id(id->signers[at].public_key, sid);
  db->refusals.note_removed(uid, sid);
  // Closes the gap and keeps the order: removing A from A, B, C gives B, C, C, and the next line
  // empties the last slot along with any private key in it.
  for (int i = at; i + 1 < id->signer_count; ++i) id->signers[i] = id->signers[i + 1];
  id->signers[--id->signer_count] = velk_signer{};
  // The signer removed may have been the last one with a private key, so the flag is worked out
  // again from those left.
  id->has_private_key = velk_identity_compute_local(*id);
  return velk_identity_db_save(db);
}

// Gives the first signer that has a private key. The pointer leads into the stored array, where a
// removal shifts entries, so do not hold it across changes.
const velk_signer* velk_identity_local_signer(velk_identity_db* db, const uint8_t* uid) {
  const velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) return nullptr;
  for (int i = 0; i < id->signer_count; ++i) {
    if (id->signers[i].has_private_key) return &id->signers[i];
  }
  return nullptr;
}

// Hashes the public key of each signer until one matches, so a lookup costs up to one SHA-256 per
// signer.
const velk_signer* velk_identity_find_signer(velk_identity_db* db, const uint8_t* uid,
                                             const uint8_t* signer_id) {
  const velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr || signer_id == nullptr) return nullptr;
  for (int i = 0; i < id->signer_count; ++i) {
    uint8_t sid[32];
    velk_signer_id(id->signers[i].public_key, sid);
    if (std::memcmp(sid, signer_id, 32) == 0) return &id->signers[i];
  }
  return nullptr;
}

// Returns 1 when added, 0 when already a contact, -1 for a null argument and -2 for an unknown
// identity.
int velk_identity_put_contact(velk_identity_db* db, const uint8_t* uid, const uint8_t* contact) {
  if (db == nullptr || uid == nullptr || contact == nullptr) return -1;
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) return -2;
  if (velk_identity_is_contact(db, uid, contact)) return 0;
  id->contacts.push_back(velk_id32_from(contact));
  return 1;
}

int velk_identity_add_contact(velk_identity_db* db, const uint8_t* uid, const uint8_t* contact) {
  int put = velk_identity_put_contact(db, uid, contact);
  if (put != 1) return put;
  // Here 1 means added and written. On -6 the contact is still in memory, though the file was not
  // written.
  return velk_identity_db_save(db) == 0 ? 1 : -6;
}

// An unknown identity or a null contact counts as "not a contact", not as an error.
int velk_identity_is_contact(velk_identity_db* db, const uint8_t* uid, const uint8_t* contact) {
  const velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr || contact == nullptr) return 0;
  for (const velk_id32& c : id->contacts) {
    if (std::memcmp(c.data(), contact, 32) == 0) return 1;
  }
  return 0;
}

// The local identity must have a private key, and the remote one must be the same identity or a
// contact. If a signer id is given, that signer must also be stored under the remote identity and
// its key not be declined.
bool velk_identity_may_link(velk_identity_db* db, const uint8_t* luid, const uint8_t* ruid, const uint8_t* rsid) {
  const velk_identity* local = velk_identity_find(db, luid);
  if (local == nullptr || !local->has_private_key) return false;
  if (std::memcmp(luid, ruid, 32) != 0 && velk_identity_is_contact(db, luid, ruid) != 1) return false;
  // Without a signer id the question is about the two identities alone.
  if (rsid == nullptr) return true;
  const velk_identity* remote = velk_identity_find(db, ruid);
  const velk_signer* signer = velk_identity_find_signer(db, ruid, rsid);
  return remote != nullptr && signer != nullptr && !velk_identity_key_declined(db, *remote, signer->public_key);
}

// The pointer leads into the hosts vector; adding a host there can move the entries and leave it
// dangling.
velk_host* velk_identity_find_host(velk_identity_db* db, const uint8_t* uid,
                                   const uint8_t* host_id) {
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr || host_id == nullptr) return nullptr;
  for (velk_host& h : id->hosts) {
    if (std::memcmp(h.host_id, host_id, 32) == 0) return &h;
  }
  return nullptr;
}

const std::vector<velk_host>* velk_identity_hosts(velk_identity_db* db, const uint8_t* uid) {
  const velk_identity* id = velk_identity_find(db, uid);
  return id ? &id->hosts : nullptr;
}

// Changes memory only: 1 means something changed and should be saved, 0 that the stored host
// already covered it, -1 that the identity is unknown.
int velk_identity_merge_host(velk_identity_db* db, const uint8_t* uid, const velk_host& host) {
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) return -1;
  if (velk_host* stored = velk_identity_find_host(db, uid, host.host_id)) {
    if (!merge_host(*stored, host)) return 0;
  } else {
    // A host not seen before is taken as it is and put first in the list.
    id->hosts.insert(id->hosts.begin(), host);
  }
  return 1;
}

// The admin signal goes out only after the file is written, so listeners are not told of a change
// that failed to save. 0 covers both "unchanged" and "written".
int velk_identity_update_host(velk_identity_db* db, const uint8_t* uid, const velk_host& host) {
  int merged = velk_identity_merge_host(db, uid, host);
  if (merged != 1) return merged;
  int written = velk_identity_db_save(db);
  if (written == 0) db->env.signal_admin("identity");
  return written;
}

void velk_core_update_own_hosts(velk_identity_db* db, const uint8_t host_id[32],
                                const char* host_name) {
  uint8_t uids[16][32];
  // Takes at most 16 local identities, as many as `uids` has room for.
  int n = velk_identity_local_uids(db, uids, 16);
  for (int i = 0; i < n; ++i) {
    velk_host own;
    std::memcpy(own.host_id, host_id, 32);
    velk_copy_text(own.name, sizeof own.name, host_name);
    // Only a new own entry starts public; an existing one keeps its flag.
    // A new one is this version's to manage from the start.
    const bool known = velk_identity_find_host(db, uids[i], host_id) != nullptr;
    // The merge only ever raises the public flag, so 0 leaves a known host as it was. It does not
    // look at lan_managed at all, so that value matters only when the host is inserted.
    own.is_public = known ? 0 : 1;
    own.lan_managed = known ? 0 : 1;
    velk_identity_update_host(db, uids[i], own);
  }
}

// The limit is tested first, so a full list gives -1 even for an address it already holds. An
// address already listed gives 0 without a save.
int velk_identity_add_host_transport(velk_identity_db* db, const uint8_t* uid,
                                     const uint8_t* host_id, const char* url) {
  velk_host* host = velk_identity_find_host(db, uid, host_id);
  if (host == nullptr || url == nullptr || host->transport_count >= kVelkMaxTransports) return -1;
  for (int i = 0; i < host->transport_count; ++i) {
    if (std::strncmp(host->transports[i], url, kVelkTransportSize) == 0) return 0;
  }
  velk_copy_text(host->transports[host->transport_count++], kVelkTransportSize, url);
  return velk_identity_db_save(db);
}

// Swaps the core's own LAN address in the host's transports and leaves the apps' addresses alone.
// An empty `url` withdraws the core's address. The new state is built in `next` and copied over
// only if there is something to store.
int velk_identity_set_lan_transport(velk_identity_db* db, const uint8_t* uid, const uint8_t* host_id,
                                    const char* url) {
  velk_host* host = velk_identity_find_host(db, uid, host_id);
  if (host == nullptr || url == nullptr) return -1;
  // Cuts text to what a transport slot holds, so a long `url` is compared in the form it would be
  // stored in.
  auto text = [](const char* t) { return std::string(t, strnlen(t, kVelkTransportSize - 1)); };
  const std::string old = text(host->lan_transport), wanted = text(url);
  std::vector<std::string> earlier = host->lan_earlier;
  // An entry an earlier version wrote: each velk:// address in it is one
  // that version's core listed, as it replaced them all with its own.
  const bool earlier_version = !host->lan_managed;
  auto cores_own = [&](const std::string& t) {
    return (!old.empty() && t == old) || std::find(earlier.begin(), earlier.end(), t) != earlier.end() ||
           (earlier_version && t.starts_with("velk://"));
  };
  // Every other transport stays where it is; the core's own go (its
  // earlier ones too, which an app's write may have brought back), and the
  // wanted one takes the first one's place, or the end of the list when it
  // had none.
  std::vector<std::string> kept;
  // SIZE_MAX stands for "no own address met", which the insert below turns into the end of the
  // list.
  size_t place = SIZE_MAX;
  for (int i = 0; i < host->transport_count && i < kVelkMaxTransports; ++i) {
    std::string t = text(host->transports[i]);
    if (cores_own(t)) {
      // Counts only addresses kept so far, which makes it an index into `kept`. With A, L1, B
      // listed, L1 the core's own and L2 wanted, `kept` becomes A, B and the place is 1, giving A,
      // L2, B.
      place = std::min(place, kept.size());
    } else {
      kept.push_back(std::move(t));
    }
  }
  // What is left was listed by an app: the very address the core would
  // list among it stays the app's, neither listed twice nor taken over.
  bool listed = false;
  const bool apps = !wanted.empty() && std::find(kept.begin(), kept.end(), wanted) != kept.end();
  // With all slots taken by apps' addresses the wanted one is left out rather than pushing one of
  // them away.
  if (!wanted.empty() && !apps && kept.size() < kVelkMaxTransports) {
    kept.insert(kept.begin() + static_cast<long>(std::min(place, kept.size())), wanted);
    listed = true;
  }
  velk_host next;
  for (const std::string& t : kept) velk_copy_text(next.transports[next.transport_count++], kVelkTransportSize, t.c_str());
  // Stays empty unless the core itself listed the address, so a later call does not treat an app's
  // address as the core's.
  velk_copy_text(next.lan_transport, kVelkTransportSize, listed ? wanted.c_str() : "");
  // The address given up joins the earlier ones; the present one is not
  // among them.
  const std::string now = text(next.lan_transport);
  if (!old.empty() && old != now) earlier.insert(earlier.begin(), old);
  std::vector<std::string> remembered;
  // Newest first, without repeats or the present address; past kVelkMaxLanEarlier the oldest are
  // forgotten.
  for (const std::string& e : earlier) {
    if (e != now && remembered.size() < kVelkMaxLanEarlier &&
        std::find(remembered.begin(), remembered.end(), e) == remembered.end())
      remembered.push_back(e);
  }
  next.lan_earlier = std::move(remembered);
  const bool moved = !same_transports(*host, next);
  if (!moved && now == old && !earlier_version) return 0;
  std::memcpy(host->transports, next.transports, sizeof host->transports);
  host->transport_count = next.transport_count;
  std::memcpy(host->lan_transport, next.lan_transport, sizeof host->lan_transport);
  host->lan_earlier = std::move(next.lan_earlier);
  host->lan_managed = 1;
  int written = velk_identity_db_save(db);
  // Listeners hear of it only when the transport list itself changed, not when just the
  // bookkeeping did.
  if (written == 0 && moved) db->env.signal_admin("identity");
  return written;
}
