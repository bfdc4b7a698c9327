// identity.sign, identity.verify (with its forwarding to admin apps),
// identity.verifyGenesis, identity.verifyRaw and identity.verify.response.
#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "document_claim.h"
#include "identity_ops.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"

namespace velk_identity_ops {

namespace {

constexpr size_t kSignDataMax = 16384;
constexpr size_t kMaxGenesis = 4096;
constexpr size_t kMinClaim = 5;
constexpr size_t kMaxClaim = 512;
// Documents that say who an identity is and whom it trusts: the identity's
// own, and those the dashboard acts on for it on every device that stores
// them (a contact is befriended, an accepted contact or join request makes a
// contact or a signer, a join window opens the identity to joining, pull
// roots choose what is pulled for it). Only an admin app creates them.
constexpr std::string_view kIdentityDocumentType = "identity";
constexpr std::string_view kAdminDocumentTypes[] = {kIdentityDocumentType, "contact", "request", "pullRoots"};
constexpr size_t kEntryHashSize = 32;

std::list<velk_pending_verification>& pending_of(const velk_rpc_server_req* req) {
  return velk_core_identity_service(core_of(req))->pending_verifications;
}

// A waiting request that goes away (its app left) is never answered.
void forget_pending(velk_rpc_server_req* req) {
  pending_of(req).remove_if([req](const velk_pending_verification& p) { return p.req == req; });
}

bool bad(velk_rpc_server_req* req, const char* message) {
  velk_rpc_server_error(req, 345, message);
  return false;
}

// A data argument of 1..max bytes; false after answering.
bool data_arg(velk_rpc_server_req* req, const uint8_t* args, size_t length, size_t n, size_t max,
              std::span<const uint8_t>& out) {
  auto c = arg(args, length, n);
  if (!c || !velk_walk::is(*c, velk_walk::Major::Bytes)) return bad(req, "Invalid data: expected Buffer.");
  auto b = velk_walk::bytes(*c);
  if (!b) return bad(req, "Failed to read data.");
  if (b->empty() || b->size() > max) return bad(req, "Data too large or empty.");
  out = *b;
  return true;
}

bool fixed_arg(velk_rpc_server_req* req, const uint8_t* args, size_t length, size_t n, uint8_t* out,
               size_t size, const char* message) {
  if (arg_bytes(args, length, n, out, size) != arg_state::ok) return bad(req, message);
  return true;
}

enum class claim_state { absent, ok, bad };
// An optional claim: absent, or a byte string of 5..512 bytes. Anything
// else is refused rather than silently signing or checking without it.
claim_state claim_arg(const uint8_t* args, size_t length, size_t n, std::span<const uint8_t>& out) {
  auto c = arg(args, length, n);
  if (!c || c->is_null()) return claim_state::absent;
  auto b = velk_walk::bytes(*c);
  if (!b || b->size() < kMinClaim || b->size() > kMaxClaim) return claim_state::bad;
  out = *b;
  return claim_state::ok;
}

// A required claim (verifyGenesis, verifyRaw); false after answering.
bool required_claim(velk_rpc_server_req* req, const uint8_t* args, size_t length, size_t n,
                    std::span<const uint8_t>& out) {
  auto c = arg(args, length, n);
  if (!c || !velk_walk::is(*c, velk_walk::Major::Bytes)) return bad(req, "Invalid claim: expected Buffer.");
  auto b = velk_walk::bytes(*c);
  if (!b) return bad(req, "Failed to read claim.");
  if (b->size() < kMinClaim || b->size() > kMaxClaim) return bad(req, "Claim too large or too small.");
  out = *b;
  return true;
}

// Sends identity.verify.request to every admin app listening to signals;
// how many requests it reached.
int ask_admins(velk_core* core, const uint8_t* value, size_t n) {
  if (core->app_server == nullptr) return 0;
  std::vector<velk_rpc_server_req*> listeners;
  for (velk_rpc_server_req* r : core->app_server->open) {
    if (std::strcmp(r->op, "signals") == 0 && r->app && r->app->admin) listeners.push_back(r);
  }
  for (velk_rpc_server_req* r : listeners) velk_rpc_server_emit(r, value, n);
  return static_cast<int>(listeners.size());
}

// Whether an app that is not an admin app may have `data` signed with
// `claim`: an entry of one of its own documents, i.e. a 32-byte entry hash
// with a document claim that names no identity document: not an edit whose
// root is an identity this core holds (or `uid`, the one signing), nor the
// creation of an identity document (a genesis, which makes its signer a
// signer of the identity it creates) or of another type only an admin app
// creates.
//
// Why no other use of the key is reached: the signed digest is SHA-256(data)
// XOR SHA-256(claim), with data any 32 bytes and claim the one canonical
// encoding of a document claim, never absent (without one the digest would
// be SHA-256(data), what a link's handshake signs of its transcript). A
// certificate and a presence record sign messages longer than 32 bytes,
// which no digest is. A link's handshake signs SHA-256 of its own
// transcript, an identity-document entry or a genesis the digest of a claim
// this rule refuses: matching a given digest means finding data and a claim
// whose SHA-256 values XOR to it, about 2^128 hashes; where the forger also
// picks the entry or genesis it wants signed, four values must XOR to zero,
// about 2^86 hashes and as much memory. Swapping the arguments gains nothing: every claim refused here is
// longer than 32 bytes, so it cannot be passed as the data.
bool granted_app_may_sign(velk_identity_db* db, const uint8_t uid[32], std::span<const uint8_t> data,
                          std::span<const uint8_t> claim) {
  if (data.size() != kEntryHashSize) return false;
  auto parsed = velk_document_claim_parse(claim);
  if (!parsed) return false;
  if (parsed->kind == velk_document_claim::intent::create) {
    return std::find(std::begin(kAdminDocumentTypes), std::end(kAdminDocumentTypes), parsed->type) ==
           std::end(kAdminDocumentTypes);
  }
  return std::memcmp(parsed->root.data(), uid, 32) != 0 && velk_identity_exists(db, parsed->root.data()) != 1;
}

void ack_null(velk_rpc_server_req* req) {
  uint8_t null_item = 0xF6;
  velk_rpc_server_send_ack(req, &null_item, 1);
}

}  // namespace

void identity_sign(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  if (!fixed_arg(req, args, length, 0, uid, 32, "Invalid uid.")) return;
  if (req->app && !req->app->admin && !velk_app_has_identity(core, req->app->wsid, uid)) {
    velk_rpc_server_error(req, 403, "Identity not granted");
    return;
  }
  velk_identity_db* db = velk_core_identities(core);
  const velk_signer* signer = velk_identity_local_signer(db, uid);
  if (signer == nullptr) {
    bad(req, "No local signer for identity.");
    return;
  }
  std::span<const uint8_t> data;
  if (!data_arg(req, args, length, 1, kSignDataMax, data)) return;
  std::span<const uint8_t> claim;
  if (claim_arg(args, length, 2, claim) == claim_state::bad) {
    velk_rpc_server_error(req, 400, "Claim too large or too small.");
    return;
  }
  // A grant lets an app have its own documents signed; who the identity is
  // (its signers, its hosts) is its owner's to change, through an admin app,
  // and the key signs nothing else for it.
  if (req->app && !req->app->admin && !granted_app_may_sign(db, uid, data, claim)) {
    velk_rpc_server_error(req, 403, "Admin permission required");
    return;
  }
  velk_signer_key key = velk_signer_key_from(*signer);
  uint8_t signature[64];
  int status = velk_sign_document(key, data.data(), data.size(), claim.data(), claim.size(), signature);
  explicit_bzero(key.private_key, sizeof key.private_key);
  if (status != kVelkSignOk) {
    bad(req, "Failed producing signature");
    return;
  }
  uint8_t buffer[256];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bytes(&w, "uid", uid, 32);
  velk_cbor_append_bytes(&w, "signerId", key.signer_id, 32);
  velk_cbor_append_bytes(&w, "sign", signature, 64);
  ack_writer(req, &w, 344, "Failed writing response.");
}

void identity_verify(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32], signature[64], signer_id[32];
  std::span<const uint8_t> data, claim;
  if (!fixed_arg(req, args, length, 0, uid, 32, "Invalid uid.")) return;
  if (!data_arg(req, args, length, 1, kSignDataMax, data)) return;
  if (!fixed_arg(req, args, length, 2, signature, 64, "Invalid signature: expected Buffer(64).")) return;
  if (!fixed_arg(req, args, length, 3, signer_id, 32, "Invalid signerId: expected Buffer(32).")) return;
  if (claim_arg(args, length, 4, claim) == claim_state::bad) {
    velk_rpc_server_error(req, 400, "Claim too large or too small.");
    return;
  }
  velk_identity_db* db = velk_core_identities(core);
  if (const velk_signer* signer = velk_identity_find_signer(db, uid, signer_id)) {
    velk_signer_key key;
    std::memcpy(key.public_key, signer->public_key, 32);
    ack_bool(req, velk_verify_document(key, data.data(), data.size(), claim.data(), claim.size(),
                                       signature) == kVelkSignOk);
    return;
  }
  // Not ours to check: ask the admin apps, who may know the identity. They
  // are told a 32-byte hash only, so other data stays unchecked: a signature
  // over its first 32 bytes would otherwise verify whatever follows them.
  if (data.size() != 32) {
    ack_null(req);
    return;
  }
  int32_t id = velk_core_identity_service(core)->next_verification_id++;
  uint8_t buffer[512];
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer, sizeof buffer);
  velk_cbor_root_array(&w);
  velk_cbor_append_text_item(&w, "identity.verify.request");
  velk_cbor_open_map_item(&w);
  velk_cbor_append_int(&w, "id", id);
  velk_cbor_append_bytes(&w, "uid", uid, 32);
  velk_cbor_append_bytes(&w, "hash", data.data(), 32);
  velk_cbor_append_bytes(&w, "sign", signature, 64);
  velk_cbor_append_bytes(&w, "signerId", signer_id, 32);
  if (!claim.empty()) velk_cbor_append_bytes(&w, "claim", claim.data(), claim.size());
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0 || ask_admins(core, buffer, n) == 0) {
    ack_null(req);
    return;
  }
  pending_of(req).push_back({id, req});
  req->release = forget_pending;
}

void identity_verify_response(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  auto id_arg = arg(args, length, 0);
  auto id = id_arg ? velk_walk::integer(*id_arg) : std::nullopt;
  if (!id) {
    velk_rpc_server_error(req, 400, "Argument 0 (id) must be int");
    return;
  }
  auto result_arg = arg(args, length, 1);
  std::optional<bool> result = result_arg ? velk_walk::boolean(*result_arg) : std::nullopt;
  if (!result_arg || (!result && !result_arg->is_null())) {
    velk_rpc_server_error(req, 400, "Argument 1 (result) must be bool or null");
    return;
  }
  std::list<velk_pending_verification>& pending = pending_of(req);
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const velk_pending_verification& p) { return p.id == *id; });
  if (it == pending.end()) {
    velk_rpc_server_error(req, 404, "Verify request not found");
    return;
  }
  velk_rpc_server_req* waiting = it->req;
  pending.erase(it);
  waiting->release = nullptr;
  if (result) {
    ack_bool(waiting, *result);
  } else {
    ack_null(waiting);
  }
  ack_bool(req, true);
}

void identity_verify_genesis(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  std::span<const uint8_t> document, claim;
  uint8_t signature[64];
  if (!data_arg(req, args, length, 0, kMaxGenesis, document)) return;
  if (!fixed_arg(req, args, length, 1, signature, 64, "Invalid signature: expected Buffer(64).")) return;
  if (!required_claim(req, args, length, 2, claim)) return;
  velk_signer_key key;
  switch (velk_genesis_public_key(document.data(), document.size(), key.public_key)) {
    case velk_genesis_read::ok:
      break;
    case velk_genesis_read::no_signers:
      bad(req, "Genesis missing signers array.");
      return;
    case velk_genesis_read::not_array:
      bad(req, "signers is not an array.");
      return;
    case velk_genesis_read::first_not_map:
      bad(req, "signers[0] is not a map.");
      return;
    case velk_genesis_read::no_pubkey:
      bad(req, "No pubkey found in genesis signers.");
      return;
  }
  // Only the creation claim of an identity makes a genesis: under any other
  // claim the same uid may be an entry hash an app had signed for its own
  // document.
  auto parsed = velk_document_claim_parse(claim);
  if (!parsed || parsed->kind != velk_document_claim::intent::create || parsed->type != "identity") {
    ack_bool(req, false);
    return;
  }
  uint8_t uid[32];
  velk_sha256(document.data(), document.size(), uid);
  ack_bool(req, velk_verify_document(key, uid, 32, claim.data(), claim.size(), signature) == kVelkSignOk);
}

void identity_verify_raw(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_signer_key key;
  uint8_t hash[32], signature[64];
  std::span<const uint8_t> claim;
  if (!fixed_arg(req, args, length, 0, key.public_key, 32, "Invalid pubkey: expected Buffer(32).")) return;
  if (!fixed_arg(req, args, length, 1, hash, 32, "Invalid hash: expected Buffer(32).")) return;
  if (!fixed_arg(req, args, length, 2, signature, 64, "Invalid signature: expected Buffer(64).")) return;
  if (!required_claim(req, args, length, 3, claim)) return;
  ack_bool(req, velk_verify_document(key, hash, 32, claim.data(), claim.size(), signature) == kVelkSignOk);
}

}  // namespace velk_identity_ops
