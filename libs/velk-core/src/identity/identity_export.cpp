/*
 * Turns a stored identity into the CBOR given to others, wraps it in a signed certificate and
 * reads both forms back. An export carries the uid, name, public signer keys, hosts and head hash,
 * but no private key. A certificate holds the export as the byte string "data", so the signature
 * covers exact bytes that can be parsed as a document of their own. The readers at the end take a
 * certificate or a bare export and only pick out fields; they do not verify the signature.
 */
#include "velk/core/identity/identity_export.h"

#include <cstring>
#include <optional>
#include <vector>

#include "cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/core/identity/signer_proof_format.h"

using velk_walk::Cursor;
using velk_walk::Major;

namespace {

// Hosts after the sixteenth are passed over without failing the parse.
inline constexpr int kMaxParsedHosts = 16;

// Empty fields are left out instead of being written empty. The last seen time, the public flag
// and the LAN transports that the store file keeps are not part of an export.
void export_host(velk_cbor_writer* w, const velk_host& h) {
  velk_cbor_open_map_item(w);
  velk_cbor_append_bytes(w, "host_id", h.host_id, 32);
  if (h.name[0]) velk_cbor_append_string(w, "name", h.name);
  if (h.role[0]) velk_cbor_append_string(w, "role", h.role);
  if (h.transport_count > 0) {
    velk_cbor_open_array(w, "transports");
    for (int i = 0; i < h.transport_count && i < kVelkMaxTransports; ++i) {
      velk_cbor_append_text_item(w, h.transports[i]);
    }
    velk_cbor_close_array(w);
  }
  velk_cbor_close_map(w);
}

// The transports of a parsed host: the first four text elements; one longer
// than 63 bytes keeps an empty slot but still counts.
void parse_transports(const Cursor& array, velk_host& host) {
  velk_walk::for_each_element(array, [&](const Cursor& t) {
    // An element that is not text uses no slot: [1, "a", "b"] gives a count of 2.
    if (host.transport_count >= kVelkMaxTransports || !velk_walk::text(t)) return;
    velk_walk::text_fitting(t, host.transports[host.transport_count], kVelkTransportSize);
    ++host.transport_count;
  });
}

}  // namespace

int velk_identity_export(velk_identity_db* db, const uint8_t* uid, uint8_t* out,
                         size_t capacity, size_t* out_length) {
  if (out_length) *out_length = 0;
  const velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) return -1;
  return velk_identity_export_record(*id, out, capacity, out_length);
}

int velk_identity_export_record(const velk_identity& record, uint8_t* out, size_t capacity,
                                size_t* out_length) {
  // Cleared before any check, so a caller that sees a failure also sees a length of 0.
  if (out_length) *out_length = 0;
  if (out == nullptr || out_length == nullptr) return -1;
  const velk_identity* id = &record;
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out, capacity);
  velk_cbor_append_bytes(&w, "uid", id->uid, 32);
  velk_cbor_append_string(&w, "name", id->name);
  velk_cbor_open_array(&w, "signers");
  for (int i = 0; i < id->signer_count; ++i) {
    const velk_signer& s = id->signers[i];
    uint8_t sid[32];
    // The signer id is computed from the public key on each export; the record does not store it.
    velk_signer_id(s.public_key, sid);
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "signerId", sid, 32);
    velk_cbor_append_bytes(&w, "pubkey", s.public_key, 32);
    if (s.name[0]) velk_cbor_append_string(&w, "name", s.name);
    velk_cbor_close_map(&w);
  }
  velk_cbor_close_array(&w);
  if (!id->hosts.empty()) {
    velk_cbor_open_array(&w, "hosts");
    for (const velk_host& h : id->hosts) export_host(&w, h);
    velk_cbor_close_array(&w);
  }
  if (id->head_hash_present) velk_cbor_append_bytes(&w, "headHash", id->head_hash, 32);
  // A finished length of 0 is the one failure check for all the appends above, so a partly written
  // buffer is not reported as an export.
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) return -1;
  *out_length = n;
  return 0;
}

// Only the uid and a name that fits are required; signers and hosts are optional. The output is
// reset first and may be partly filled when -1 is returned. Private keys and the head hash are not
// read.
int velk_identity_from_cbor(const uint8_t* bytes, size_t length, velk_identity* out) {
  *out = velk_identity{};
  auto root = velk_walk::root(bytes, length);
  if (!root) return -1;
  auto uid = velk_walk::get(*root, "uid");
  auto name = velk_walk::get(*root, "name");
  if (!uid || !velk_walk::bytes_exact(*uid, out->uid, 32)) return -1;
  auto name_text = name ? velk_walk::text(*name) : std::nullopt;
  // Checked here because text_fitting reports success for a text that is too long and leaves it
  // empty. Signer and host names have no such check, so an overlong one simply becomes empty.
  if (!name_text || name_text->size() >= kVelkNameSize) return -1;
  velk_walk::text_fitting(*name, out->name, sizeof out->name);

  if (auto signers = velk_walk::get(*root, "signers")) {
    velk_walk::for_each_element(*signers, [&](const Cursor& s) {
      if (out->signer_count >= kVelkMaxSigners || !velk_walk::is(s, Major::Map)) return;
      // The slot is taken before its fields are read, so a signer map without a usable "pubkey"
      // still counts and keeps the default key.
      velk_signer& signer = out->signers[out->signer_count++];
      if (auto pk = velk_walk::get(s, "pubkey")) velk_walk::bytes_exact(*pk, signer.public_key, 32);
      if (auto n = velk_walk::get(s, "name")) velk_walk::text_fitting(*n, signer.name, kVelkNameSize);
    });
  }
  if (auto hosts = velk_walk::get(*root, "hosts")) {
    velk_walk::for_each_element(*hosts, [&](const Cursor& h) {
      if (out->hosts.size() >= kMaxParsedHosts || !velk_walk::is(h, Major::Map)) return;
      velk_host host;
      if (auto v = velk_walk::get(h, "host_id")) velk_walk::bytes_exact(*v, host.host_id, 32);
      if (auto v = velk_walk::get(h, "name")) velk_walk::text_fitting(*v, host.name, kVelkNameSize);
      if (auto v = velk_walk::get(h, "role")) velk_walk::text_fitting(*v, host.role, kVelkRoleSize);
      if (auto v = velk_walk::get(h, "transports")) parse_transports(*v, host);
      out->hosts.push_back(host);
    });
  }
  return 0;
}

// The capacity is the buffer size on entry and the certificate length on success; on failure it is
// unchanged, though the buffer may have been written to. Failures return 1 and are logged.
int velk_identity_build_cert(velk_identity_db* db, const uint8_t* uid, const uint8_t* meta,
                             size_t meta_length, uint8_t* buffer, size_t* capacity) {
  const velk_store_env& env = db->env;
  const velk_signer* signer = velk_identity_local_signer(db, uid);
  if (signer == nullptr) {
    env.logf("Could not find local signer with privkey");
    return 1;
  }
  if (meta != nullptr && meta_length > kVelkMaxMetaSize) {
    env.logf("Meta data too large: %zu", meta_length);
    return 1;
  }
  // This size is also the limit the readers below put on "data", so the two have to change
  // together.
  uint8_t exported[kVelkCertExportSize];
  size_t exported_length = 0;
  if (velk_identity_export(db, uid, exported, sizeof exported, &exported_length) != 0) {
    env.logf("Could not export identity");
    return 1;
  }
  static constexpr uint8_t kNoMeta[1] = {kVelkEmptyMap};
  // Without meta data the field carries a one-byte empty map, so a reader that decodes "meta"
  // still finds a complete CBOR item.
  if (meta == nullptr || meta_length == 0) {
    meta = kNoMeta;
    meta_length = sizeof kNoMeta;
  }
  uint8_t signature[64];
  uint8_t signer_id[32];
  // Signs the very bytes that go into "data" below. Encoding the identity a second time instead
  // could give other bytes and break the signature.
  ed25519_sign(signature, exported, exported_length, signer->private_key);
  velk_signer_id(signer->public_key, signer_id);

  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, *capacity);
  velk_cbor_append_bytes(&w, "data", exported, exported_length);
  velk_cbor_append_bytes(&w, "meta", meta, meta_length);
  velk_cbor_open_array(&w, "signatures");
  velk_cbor_open_map_item(&w);
  // This "uid" is the id of the signer that made the signature, not the uid of the identity.
  velk_cbor_append_bytes(&w, "uid", signer_id, 32);
  velk_cbor_append_bytes(&w, "sign", signature, 64);
  velk_cbor_close_map(&w);
  velk_cbor_close_array(&w);
  // What proves the signer to a core that does not know the identity yet.
  const velk_identity* id = velk_identity_find(db, uid);
  // The lookup cannot be null here, because the export above has already found the same uid.
  if (!id->genesis.empty()) {
    std::vector<uint8_t> proof(velk_signer_proof::kMaxProofSize);
    size_t proof_length = velk_signer_proof_encode(id->genesis, id->signer_entries, proof.data(), proof.size());
    // A proof that does not fit is no reason to fail: the certificate goes out without it, and
    // only a log line tells.
    if (proof_length == 0) {
      env.logf("Signer proof larger than a certificate carries; sent without it");
    } else {
      velk_cbor_append_raw(&w, velk_signer_proof::kProof, proof.data(), proof_length);
    }
  }
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    env.logf("Could not properly write the signed cert CBOR");
    return 1;
  }
  *capacity = n;
  return 0;
}

// Returns 1 with the uid and the first signer's public key, or 0 with both outputs untouched.
// Accepts a certificate or a bare export.
int velk_cert_read_uid(const uint8_t* bytes, size_t length, uint8_t uid[32],
                       uint8_t public_key[32]) {
  auto root = velk_walk::root(bytes, length);
  if (!root) return 0;
  Cursor identity = *root;
  std::optional<velk::cbor::Cursor> inner;
  // Without a byte string under "data" the root itself is read as the identity.
  if (auto data = velk_walk::get(*root, "data")) {
    if (auto b = velk_walk::bytes(*data)) {
      if (b->size() > kVelkCertExportSize) return 0;
      inner = velk_walk::root(b->data(), b->size());
      if (!inner) return 0;
      identity = *inner;
    }
  }
  auto u = velk_walk::get(identity, "uid");
  if (!u || !velk_walk::bytes_exact(*u, uid, 32)) return 0;
  // Zeroed first, so an absent key reads as all zeros and a key of 20 bytes ends in 12 zero bytes.
  std::memset(public_key, 0, 32);
  if (auto signers = velk_walk::get(identity, "signers")) {
    if (auto first = velk_walk::first_element(*signers)) {
      if (auto pk = velk_walk::get(*first, "pubkey")) {
        if (auto b = velk_walk::bytes(*pk)) std::memcpy(public_key, b->data(), std::min<size_t>(b->size(), 32));
      }
    }
  }
  return 1;
}

namespace {

// The exported identity of a certificate ("data") or a bare exported
// identity; none when the certificate's "data" is not one.
std::optional<Cursor> exported_identity(const uint8_t* bytes, size_t length) {
  auto root = velk_walk::root(bytes, length);
  if (!root) return std::nullopt;
  auto data = velk_walk::get(*root, "data");
  // A root without "data" is taken to be the bare export.
  if (!data) return root;
  auto b = velk_walk::bytes(*data);
  if (!b || b->size() > kVelkCertExportSize) return std::nullopt;
  // The cursor looks into the caller's bytes, which must outlive it.
  return velk_walk::root(b->data(), b->size());
}

}  // namespace

bool velk_cert_read_name(const uint8_t* bytes, size_t length, char name[kVelkNameSize]) {
  auto identity = exported_identity(bytes, length);
  auto value = identity ? velk_walk::get(*identity, "name") : std::nullopt;
  auto text = value ? velk_walk::text(*value) : std::nullopt;
  // The length is tested before the copy, so the name buffer is left alone whenever this returns
  // false.
  if (!text || text->size() >= kVelkNameSize) return false;
  return velk_walk::text_fitting(*value, name, kVelkNameSize);
}

std::vector<velk_id32> velk_cert_signer_keys(const uint8_t* bytes, size_t length) {
  std::vector<velk_id32> keys;
  auto identity = exported_identity(bytes, length);
  if (!identity) return keys;
  if (auto signers = velk_walk::get(*identity, "signers")) {
    velk_walk::for_each_element(*signers, [&](const Cursor& s) {
      velk_id32 key{};
      auto pk = velk_walk::is(s, Major::Map) ? velk_walk::get(s, "pubkey") : std::nullopt;
      // Only keys of exactly 32 bytes are returned, in their order in the array. Others are
      // skipped, so a position in the result need not match the signer's position in the
      // certificate.
      if (pk && velk_walk::bytes_exact(*pk, key.data(), 32)) keys.push_back(key);
    });
  }
  return keys;
}
