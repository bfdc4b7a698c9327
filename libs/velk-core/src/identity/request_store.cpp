/*
 * Keeps a list of contact and join requests, incoming and outgoing, plus a separate list of
 * declined keys, both held in the velk_request_db the functions take. velk_request_store reads the
 * remote uid and key from a certificate and creates or renews a record. An incoming record then
 * waits until the owner declines it or the stored identities satisfy it. Answering and declining
 * work on memory first, then save, and tell the requester only after the save succeeded, restoring
 * a snapshot otherwise. velk_request_db_tick redials outgoing requests and ages out old records by
 * the step velk_request_decide picks.
 */
#include "velk/core/identity/request_store.h"

#include <algorithm>
#include <cstring>

#include "cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/identity/identity_export.h"

namespace {

// The remote key is not compared, so several records can match: a declined one may stand beside
// one from another key of the same ruid.
bool matches(const velk_request& r, uint8_t direction, const uint8_t* luid, const uint8_t* ruid) {
  return r.direction == direction && std::memcmp(r.luid, luid, 32) == 0 &&
         std::memcmp(r.ruid, ruid, 32) == 0;
}

const char* kind_name(const velk_request& r) {
  return r.kind == kVelkRequestJoin ? "join" : "contact";
}

// Times are kept in 32 bits, and code that compares them subtracts unsigned, so a wrapped clock
// still gives the right distance.
uint32_t now32(const velk_request_db* db) { return static_cast<uint32_t>(db->env().now()); }

// Searches by address, because direction, luid and ruid together need not name a single record.
std::list<velk_request>::iterator position_of(velk_request_db* db, const velk_request* request) {
  for (auto it = db->list.begin(); it != db->list.end(); ++it) {
    if (&*it == request) return it;
  }
  return db->list.end();
}

bool is_unset_key(const uint8_t* bytes) {
  for (int i = 0; i < 32; ++i) {
    if (bytes[i]) return false;
  }
  return true;
}

// A code's certificate as a sent request keeps it: its "data" alone, all
// that is read of it later. Empty when it has no such data.
std::vector<uint8_t> code_data_only(const uint8_t* cert, size_t length) {
  auto root = velk_walk::root(cert, length);
  auto data = root ? velk_walk::get(*root, "data") : std::nullopt;
  auto bytes = data ? velk_walk::bytes(*data) : std::nullopt;
  if (!bytes || bytes->size() > kVelkCertExportSize) return {};
  // The 16 spare bytes hold the CBOR framing: the key "data" takes 5 and a byte string's head at
  // most 9, which leaves 2 for the map around them.
  std::vector<uint8_t> out(bytes->size() + 16);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out.data(), out.size());
  velk_cbor_append_bytes(&w, "data", bytes->data(), bytes->size());
  // A finished length of 0 leaves the vector empty, and velk_request_store then keeps the
  // certificate as it was given.
  out.resize(velk_cbor_writer_finish(&w));
  return out;
}

// Counts outgoing records of every luid and status, so the limit in velk_request_store is shared
// by all local identities.
size_t outgoing_count(const velk_request_db* db) {
  size_t n = 0;
  for (const velk_request& r : db->list) n += r.direction == kVelkRequestOutgoing ? 1 : 0;
  return n;
}

// Whether the stored identity `uid` has a signer with this key.
bool holds_key(velk_request_db* db, const uint8_t* uid, const uint8_t key[32]) {
  const velk_identity* id = velk_identity_find(db->ids, uid);
  if (id == nullptr) return false;
  for (int i = 0; i < id->signer_count; ++i) {
    if (std::memcmp(id->signers[i].public_key, key, 32) == 0) return true;
  }
  return false;
}

}  // namespace

// Missing or unreadable meta gives 0, which velk_request_store files as a contact request.
int velk_meta_is_join_identity(const uint8_t* meta, size_t length) {
  if (meta == nullptr || length == 0) return 0;
  auto root = velk_walk::root(meta, length);
  if (!root) return 0;
  auto type = velk_walk::get(*root, "type");
  auto text = type ? velk_walk::text(*type) : std::nullopt;
  return text && text->size() <= 32 && *text == "join-identity" ? 1 : 0;
}

// A pending match wins wherever it stands in the list; otherwise the first match in list order is
// returned, or null. The pointer leads into a list node, so it stays good while other records come
// and go, until its own is erased or the whole list is replaced.
velk_request* velk_request_find(velk_request_db* db, uint8_t direction, const uint8_t* luid,
                                const uint8_t* ruid) {
  velk_request* found = nullptr;
  for (velk_request& r : db->list) {
    if (!matches(r, direction, luid, ruid)) continue;
    if (r.status == kVelkRequestPending) return &r;
    if (found == nullptr) found = &r;
  }
  return found;
}

velk_request* velk_request_store(velk_request_db* db, uint8_t direction, const uint8_t* luid,
                                 const uint8_t* cert, size_t cert_length, const uint8_t* meta,
                                 size_t meta_length, uint32_t address) {
  // Declared out here because cert may point into it until the record takes its copy below.
  std::vector<uint8_t> code;
  if (direction == kVelkRequestOutgoing) {
    code = code_data_only(cert, cert_length);
    if (!code.empty()) {
      cert = code.data();
      cert_length = code.size();
    }
  }
  // Checked after the cut above, so an outgoing certificate is measured by what would be stored,
  // not by what was passed in.
  if (cert_length > kVelkRequestCertMax || meta_length > kVelkRequestMetaMax) {
    db->env().logf("request db: request larger than a stored one may be, not storing");
    return nullptr;
  }
  uint8_t ruid[32];
  uint8_t public_key[32];
  if (velk_cert_read_uid(cert, cert_length, ruid, public_key) != 1) {
    db->env().logf("request db: cannot parse cert, not storing");
    return nullptr;
  }
  uint32_t now = now32(db);
  velk_request* r = velk_request_find(db, direction, luid, ruid);
  // A declined request stays listed as the owner's decision: another key
  // of the identity asking waits beside it.
  if (r != nullptr && r->status == kVelkRequestDeclined && std::memcmp(r->remote_public_key, public_key, 32) != 0) {
    // Say key A was declined and key B now asks: B's own earlier record is renewed if there is
    // one, otherwise r stays null and a new record is made, leaving A's untouched.
    r = nullptr;
    for (velk_request& same : db->list) {
      if (matches(same, direction, luid, ruid) && std::memcmp(same.remote_public_key, public_key, 32) == 0) r = &same;
    }
  }
  if (r == nullptr) {
    // The limit applies only to new records, so a request already listed can be renewed when the
    // list is full.
    if (direction == kVelkRequestOutgoing && outgoing_count(db) >= kVelkOutgoingMax) {
      db->env().logf("request db: %zu requests out already, not storing another", kVelkOutgoingMax);
      return nullptr;
    }
    r = &db->list.emplace_back();
    // Set only on creation: a renewed record keeps its first time, so asking again restarts the
    // idle time but does not extend the lifetime.
    r->created = now;
  }
  r->direction = direction;
  r->status = kVelkRequestPending;
  r->kind = velk_meta_is_join_identity(meta, meta_length) ? kVelkRequestJoin : kVelkRequestContact;
  std::memcpy(r->luid, luid, 32);
  std::memcpy(r->ruid, ruid, 32);
  std::memcpy(r->remote_public_key, public_key, 32);
  r->cert.assign(cert, cert + cert_length);
  if (meta && meta_length) {
    r->meta.assign(meta, meta + meta_length);
  } else {
    r->meta.clear();
  }
  r->updated = now;
  r->address = direction == kVelkRequestIncoming ? address : 0;
  if (direction == kVelkRequestIncoming) {
    // r is passed along and returned below, so making room must leave this record in the list.
    velk_request_make_room(db, r);
  } else {
    // Asking from a code is the owner's choice of the keys it lists: what
    // the owner declined of them before is declined no more.
    for (const velk_id32& key : velk_cert_signer_keys(cert, cert_length)) std::erase(db->declined_keys, key);
  }
  velk_request_db_save(db);
  return r;
}

velk_request* velk_request_add_incoming(velk_request_db* db, const uint8_t* luid,
                                        const uint8_t* cert, size_t cert_length,
                                        const uint8_t* meta, size_t meta_length, uint32_t address) {
  return velk_request_store(db, kVelkRequestIncoming, luid, cert, cert_length, meta, meta_length, address);
}

velk_request* velk_request_add_outgoing(velk_request_db* db, const uint8_t* luid,
                                        const uint8_t* cert, size_t cert_length,
                                        const uint8_t* meta, size_t meta_length) {
  // The address is left to its default, as velk_request_store writes 0 for outgoing requests
  // whatever it is given.
  return velk_request_store(db, kVelkRequestOutgoing, luid, cert, cert_length, meta, meta_length);
}

// A request not in the list changes nothing and saves nothing. After a removal the caller's
// pointer is dead.
void velk_request_remove(velk_request_db* db, velk_request* request) {
  auto it = position_of(db, request);
  if (it == db->list.end()) return;
  db->list.erase(it);
  velk_request_db_save(db);
}

// Drops records with the uid on either side, local or remote, and writes the file only if the list
// shrank.
void velk_request_remove_identity(velk_request_db* db, const uint8_t* uid) {
  size_t before = db->list.size();
  db->list.remove_if([&](const velk_request& r) {
    return std::memcmp(r.luid, uid, 32) == 0 || std::memcmp(r.ruid, uid, 32) == 0;
  });
  if (db->list.size() != before) velk_request_db_save(db);
}

bool velk_request_held_by_others(velk_request_db* db, const uint8_t* ruid, const uint8_t key[32],
                                 const velk_request* besides) {
  // A stored identity's record says alone which keys are its: a request
  // waiting from another key, for this identity of the core's or another,
  // holds nothing of it.
  if (velk_identity_find(db->ids, ruid) != nullptr) return !holds_key(db, ruid, key);
  // Stays false when no other pending request names ruid, and the answer is then false: with
  // nobody holding the identity, the key conflicts with nothing.
  bool known = false;
  // A request received and waiting for the owner holds the key that signed
  // it, the one whose check code the owner compares (the other keys it lists
  // are the owner's to accept with it, not held yet); one this core sends
  // holds the signers of the code it was made from.
  for (const velk_request& r : db->list) {
    if (&r == besides || r.status != kVelkRequestPending || std::memcmp(r.ruid, ruid, 32) != 0) continue;
    known = true;
    if (r.direction == kVelkRequestIncoming) {
      if (std::memcmp(r.remote_public_key, key, 32) == 0) return false;
      continue;
    }
    for (const velk_id32& held : velk_cert_signer_keys(r.cert.data(), r.cert.size())) {
      if (std::memcmp(held.data(), key, 32) == 0) return false;
    }
  }
  return known;
}

int velk_request_is_satisfied(velk_request_db* db, const velk_request& request) {
  // A record without a remote key can never count as answered, since there is nothing to look for
  // among the signers.
  if (is_unset_key(request.remote_public_key)) return 0;
  // A join asks for the key to become a signer of the local identity itself, so luid is searched
  // here, not ruid.
  if (request.kind == kVelkRequestJoin) return holds_key(db, request.luid, request.remote_public_key) ? 1 : 0;
  // A contact request is answered only when the contact stored holds the
  // key that signed it: a contact added from another key (a code listing
  // another of its devices, say) accepts nothing of this one.
  return velk_identity_is_contact(db->ids, request.luid, request.ruid) == 1 &&
                 holds_key(db, request.ruid, request.remote_public_key)
             ? 1
             : 0;
}

void velk_request_push_result(velk_request_db* db, const velk_request& request, bool accepted) {
  // links may be null. A failed push is only logged, and the caller carries on as if it had
  // succeeded.
  if (db->links == nullptr || !db->links->push_result(request, accepted)) {
    db->env().logf("request db: no live requester connection — outcome delivered on next poll");
  }
}

// Moves the satisfied incoming requests of luid out of the list without saving or telling anyone;
// the caller does both, in that order, as velk_request_answer_pending does.
std::vector<velk_request> velk_request_take_satisfied(velk_request_db* db, const uint8_t* luid) {
  std::vector<velk_request> taken;
  for (auto it = db->list.begin(); it != db->list.end();) {
    velk_request& r = *it;
    if (r.direction != kVelkRequestIncoming || r.status != kVelkRequestPending ||
        std::memcmp(r.luid, luid, 32) != 0 || !velk_request_is_satisfied(db, r)) {
      ++it;
      continue;
    }
    taken.push_back(std::move(r));
    it = db->list.erase(it);
  }
  return taken;
}

void velk_request_tell_answered(velk_request_db* db, const std::vector<velk_request>& answered) {
  for (const velk_request& r : answered) {
    db->env().logf("request db: pending %s request satisfied — answering", kind_name(r));
    velk_request_push_result(db, r, true);
  }
  // One signal covers the whole batch, and none is sent when nothing was answered.
  if (!answered.empty()) db->env().signal_admin("contactRequest");
}

void velk_request_answer_pending(velk_request_db* db, const uint8_t* luid) {
  // The copy must be made before the take, which empties records by moving them out; it brings
  // them back in their old places if the save fails.
  std::list<velk_request> before = db->list;
  std::vector<velk_request> answered = velk_request_take_satisfied(db, luid);
  if (answered.empty()) return;
  if (!velk_request_db_save(db)) {
    db->env().logf("request db: answers not saved, not told");
    // This replaces every node, so pointers to requests obtained earlier no longer lead into the
    // list.
    db->list = std::move(before);
    return;
  }
  velk_request_tell_answered(db, answered);
}

// Returns 1 when declined, 0 when no request is pending to decline, and -1 when the save failed
// and everything was put back.
int velk_request_decline(velk_request_db* db, const uint8_t* luid, const uint8_t* ruid) {
  velk_request* r = velk_request_find(db, kVelkRequestIncoming, luid, ruid);
  if (r == nullptr || r->status == kVelkRequestDeclined) return 0;
  // The decision is saved before anyone hears of it; one the file cannot
  // take is not made, so memory never holds what a restart would lose.
  std::list<velk_request> list_before = db->list;
  std::vector<velk_id32> keys_before = db->declined_keys;
  r->status = kVelkRequestDeclined;
  r->updated = now32(db);
  if (!is_unset_key(r->remote_public_key)) {
    velk_id32 key = velk_id32_from(r->remote_public_key);
    // Erasing before appending keeps each key once and the list in order of last decline: with A,
    // B, C stored, declining A again gives B, C, A. The front is therefore the oldest, the one
    // dropped when the limit is passed.
    std::erase(db->declined_keys, key);
    db->declined_keys.push_back(key);
    if (db->declined_keys.size() > kVelkMaxDeclinedKeys) {
      db->env().logf("request db: %zu keys declined, the oldest decline goes", db->declined_keys.size());
      db->declined_keys.erase(db->declined_keys.begin());
    }
  }
  // r is still read after the save, so the trimming must spare it.
  velk_request_trim_declined(db, r);
  if (!velk_request_db_save(db)) {
    db->env().logf("request db: decline not saved, not made");
    db->list = std::move(list_before);
    db->declined_keys = std::move(keys_before);
    return -1;
  }
  velk_request_push_result(db, *r, false);
  db->env().signal_admin("contactRequest");
  return 1;
}

bool velk_request_key_declined(const velk_request_db* db, const uint8_t key[32]) {
  return std::find(db->declined_keys.begin(), db->declined_keys.end(), velk_id32_from(key)) !=
         db->declined_keys.end();
}

// Changes memory only; the caller has to save for the lift to last.
void velk_request_lift_decline(velk_request_db* db, const uint8_t key[32]) {
  std::erase(db->declined_keys, velk_id32_from(key));
}

// Compacts the signers in place, keeping their order. With three signers and the middle one
// declined, the third moves to slot 1, slot 2 is blanked and the count becomes 2. A key equal to
// keep stays even if declined; keep may be null.
void velk_request_drop_declined_signers(const velk_request_db* db, velk_identity* identity, const uint8_t* keep) {
  int kept = 0;
  for (int i = 0; i < identity->signer_count; ++i) {
    // A copy, since the slot written below may be this same one; kept never runs ahead of i, so no
    // unread signer is overwritten.
    const velk_signer s = identity->signers[i];
    bool kept_anyway = keep != nullptr && std::memcmp(s.public_key, keep, 32) == 0;
    if (kept_anyway || !velk_request_key_declined(db, s.public_key)) identity->signers[kept++] = s;
  }
  for (int i = kept; i < identity->signer_count; ++i) identity->signers[i] = velk_signer{};
  identity->signer_count = kept;
}

void velk_request_retry(velk_request_db* db, velk_request* request) {
  if (request == nullptr || request->direction != kVelkRequestOutgoing) return;
  // A request already in flight is left alone, so a tick does not open a second connection for it.
  if (db->links == nullptr || db->links->in_flight(*request)) return;
  // The address to dial is nested: the certificate's "data" bytes are a CBOR document of their
  // own, and the first transport of its first host is used. If any step is missing the function
  // returns quietly with the record unchanged.
  auto cert = velk_walk::root(request->cert.data(), request->cert.size());
  std::optional<velk_walk::Cursor> data = cert ? velk_walk::get(*cert, "data") : std::nullopt;
  auto data_bytes = data ? velk_walk::bytes(*data) : std::nullopt;
  if (!data_bytes || data_bytes->size() > kVelkCertExportSize) return;
  auto exported = velk_walk::root(data_bytes->data(), data_bytes->size());
  if (!exported) return;
  std::optional<velk_walk::Cursor> transport;
  auto hosts = velk_walk::get(*exported, "hosts");
  auto host = hosts ? velk_walk::first_element(*hosts) : std::nullopt;
  auto transports = host ? velk_walk::get(*host, "transports") : std::nullopt;
  if (transports) transport = velk_walk::first_element(*transports);
  auto text = transport ? velk_walk::text(*transport) : std::nullopt;
  if (!text || text->size() > 64) return;
  // The text is a view into the certificate without a terminating zero, so it is copied before
  // being passed as a C string.
  std::string url(*text);
  if (!db->links->dial(*request, url.c_str())) return;
  // Moved only after a successful dial: a failed one leaves the request due, and the next tick
  // tries again.
  request->updated = now32(db);
  db->env().logf("request db: retrying %s request via %s", kind_name(*request), url.c_str());
}

void velk_request_resend_soon(velk_request_db* db, velk_request* request) {
  if (request == nullptr || request->direction != kVelkRequestOutgoing) return;
  // Backdates the record by exactly one resend interval, which meets the >= test in
  // velk_request_decide. Wrapping below zero does no harm: at time 10 with an interval of 30 the
  // stored value is 4294967276, and 10 minus that is 30 again in 32 bits.
  request->updated = now32(db) - (request->kind == kVelkRequestJoin ? kVelkJoinResend : kVelkContactResend);
}

void velk_request_resend_soon(velk_request_db* db, const uint8_t* luid) {
  for (velk_request& r : db->list) {
    // Incoming records of luid pass this test too, but the called overload ignores them.
    if (std::memcmp(r.luid, luid, 32) == 0) velk_request_resend_soon(db, &r);
  }
}

velk_request_step velk_request_decide(const velk_request& r, uint32_t now) {
  // For example, a record created at 4294967290 and looked at when the clock has wrapped to 4 has
  // an age of 10.
  uint32_t age = now - r.created;  // unsigned 32-bit, as stored
  uint32_t idle = now - r.updated;
  if (r.direction == kVelkRequestOutgoing) {
    bool join = r.kind == kVelkRequestJoin;
    // Tested before the resend, because a request past its lifetime is usually idle long enough to
    // be sent again as well.
    if (age > (join ? kVelkJoinLifetime : kVelkContactLifetime)) return velk_request_step::expire;
    if (idle >= (join ? kVelkJoinResend : kVelkContactResend)) return velk_request_step::resend;
    return velk_request_step::keep;
  }
  // A declined record is listed as long as a pending one would be; the
  // decline itself is kept apart and outlasts it.
  if (age > kVelkIncomingKeep && idle > kVelkIncomingIdle) return velk_request_step::drop;
  return velk_request_step::keep;
}

void velk_request_db_tick(velk_request_db* db) {
  // Read once, so every record in the sweep is judged against the same time.
  uint32_t now = now32(db);
  bool removed = false;
  for (auto it = db->list.begin(); it != db->list.end();) {
    switch (velk_request_decide(*it, now)) {
      case velk_request_step::keep:
        ++it;
        break;
      case velk_request_step::resend:
        // The iterator is advanced after this call, so nothing the dial sets off may erase this
        // record.
        velk_request_retry(db, &*it);
        ++it;
        break;
      case velk_request_step::expire:
        db->env().logf("request db: outgoing %s request expired", kind_name(*it));
        it = db->list.erase(it);
        removed = true;
        // Only an expired outgoing request is signalled; dropping an old incoming one is silent.
        db->env().signal_admin("contactRequest.rejected");
        break;
      case velk_request_step::drop:
        it = db->list.erase(it);
        removed = true;
        break;
    }
  }
  // One save covers all removals. A resend alone does not write the file, so its new updated time
  // waits for a later save.
  if (removed) velk_request_db_save(db);
}
