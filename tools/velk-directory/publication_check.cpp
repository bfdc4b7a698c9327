/*
 * Decides whether a signed request to publish or unpublish may change the directory. Both checks
 * take the same path: read the payload's fields, decode the claim, compare its time with the
 * clock, find the signer's key and verify the signature. Publishing looks the key up in the export
 * that comes with the request, unpublishing in the export already stored. No state is kept between
 * calls, and a refusal carries the code and message for the client.
 */
#include "publication_check.h"

#include <sodium.h>

#include <cstdlib>
#include <optional>

#include "velk/cbor/codec.h"
#include "velk/dashboard/directory/directory_format.h"

namespace velk::directory_server {

namespace fmt_ = velk::dashboard::directory;

namespace {

const cbor::Value* get(const cbor::Value& map, const char* key) {
  if (!map.is_map()) return nullptr;
  for (const auto& [k, v] : map.as_map()) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// Size 0 accepts any length. A value of the wrong type or length gives null, just like a missing
// one.
const Bytes* get_bytes(const cbor::Value& map, const char* key, std::size_t size = 0) {
  const cbor::Value* v = get(map, key);
  if (v == nullptr || !v->is_bytes()) return nullptr;
  if (size != 0 && v->as_bytes().size() != size) return nullptr;
  return &v->as_bytes();
}

std::optional<std::int64_t> get_i64(const cbor::Value& map, const char* key) {
  const cbor::Value* v = get(map, key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const cbor::Integer n = v->as_integer();
  // CBOR integers reach up to 2^64 - 1, so the range is tested before the cast could change the
  // value.
  if (n < INT64_MIN || n > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

Refusal refuse(int code, std::string msg) { return Refusal{code, std::move(msg)}; }

// The window extends both ways, since the signer's clock may run ahead or behind; a difference of
// exactly the window still passes.
bool fresh(std::int64_t timestamp, std::int64_t now_ms) {
  return std::llabs(now_ms - timestamp) <= fmt_::kClaimWindow.count();
}

// The pointers borrow from the payload that was read, which must outlive this.
struct Signed {
  const Bytes* data;
  const Bytes* uid;
  const Bytes* signer_id;
  const Bytes* sign;
};

// Tests only that the fields are present and of the right size; the signature is verified later.
std::optional<Signed> read_signed(const cbor::Value& payload) {
  Signed s{get_bytes(payload, fmt_::kData), get_bytes(payload, fmt_::kUid, 32),
           get_bytes(payload, fmt_::kSignerId, 32), get_bytes(payload, fmt_::kSign, 64)};
  if (!s.data || s.data->empty() || !s.uid || !s.signer_id || !s.sign) return std::nullopt;
  return s;
}

// The public key of the export's signer `signer_id`, checked to hash to it.
std::optional<Bytes> signer_key(const cbor::Value& exported, const Bytes& signer_id) {
  const cbor::Value* signers = get(exported, "signers");
  if (signers == nullptr || !signers->is_array()) return std::nullopt;
  for (const cbor::Value& signer : signers->as_array()) {
    const Bytes* id = get_bytes(signer, fmt_::kSignerId, 32);
    const Bytes* key = get_bytes(signer, "pubkey", 32);
    // A malformed signer is skipped, not refused, so it does not hide a good one further on.
    if (!id || !key || *id != signer_id) continue;
    Bytes hashed(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(hashed.data(), key->data(), key->size());
    if (hashed == signer_id) return *key;
  }
  return std::nullopt;
}

}  // namespace

// The signature covers a 32-byte digest, not the data itself. With a claim, the digest is the two
// SHA-256 hashes XORed byte by byte (0xf0 and 0x3c give 0xcc), which ties the data to that claim;
// with an empty one it is the data's hash alone.
bool verify_signature(const Bytes& pubkey, const Bytes& signature, const Bytes& data, const Bytes& claim) {
  // libsodium gets bare pointers here, so a shorter key or signature would be read past its end.
  if (pubkey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  if (!claim.empty()) {
    std::uint8_t claimed[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(claimed, claim.data(), claim.size());
    for (std::size_t i = 0; i < sizeof digest; ++i) digest[i] ^= claimed[i];
  }
  return crypto_sign_verify_detached(signature.data(), digest, sizeof digest, pubkey.data()) == 0;
}

Result<Publication, Refusal> check_publication(const cbor::Value& signed_payload, const Bytes& claim_bytes,
                                               std::int64_t now_ms) {
  auto s = read_signed(signed_payload);
  if (!s) return err(refuse(400, "malformed signed payload"));
  auto claim = cbor::decode(claim_bytes);
  if (!claim) return err(refuse(400, "malformed claim"));
  const Bytes* claim_uid = get_bytes(*claim, fmt_::kUid, 32);
  auto timestamp = get_i64(*claim, fmt_::kTimestamp);
  // The null tests come first because the comparison dereferences both pointers. The export's uid
  // is held to the same value below.
  if (!claim_uid || !timestamp || *claim_uid != *s->uid) return err(refuse(400, "claim does not match"));
  if (!fresh(*timestamp, now_ms)) return err(refuse(401, "stale claim"));
  auto exported = cbor::decode(*s->data);
  if (!exported) return err(refuse(400, "malformed export"));
  const Bytes* export_uid = get_bytes(*exported, fmt_::kUid, 32);
  const cbor::Value* name = get(*exported, "name");
  if (!export_uid || *export_uid != *s->uid || !name || !name->is_text()) {
    return err(refuse(400, "export does not match"));
  }
  auto key = signer_key(*exported, *s->signer_id);
  if (!key) return err(refuse(401, "unknown signer"));
  // Verified over the claim's bytes as received, because encoding the decoded claim again might
  // give different bytes.
  if (!verify_signature(*key, *s->sign, *s->data, claim_bytes)) return err(refuse(401, "invalid signature"));
  Publication out;
  out.uid = *s->uid;
  out.name = name->as_text();
  out.timestamp = *timestamp;
  out.cert = signed_payload;
  if (const cbor::Value* meta = get(*exported, fmt_::kMeta)) out.meta = *meta;
  // Moved last: `name` and `meta` point into the export and must be copied out before.
  out.exported = std::move(exported).value();
  return out;
}

// Here the signed data is itself the claim, so no separate claim bytes are passed.
Result<std::int64_t, Refusal> check_unpublish(const Publication& stored, const cbor::Value& signed_payload,
                                              std::int64_t now_ms) {
  auto s = read_signed(signed_payload);
  if (!s || *s->uid != stored.uid) return err(refuse(400, "malformed signed payload"));
  auto claim = cbor::decode(*s->data);
  if (!claim) return err(refuse(400, "malformed claim"));
  const cbor::Value* op = get(*claim, fmt_::kClaimOp);
  auto timestamp = get_i64(*claim, fmt_::kTimestamp);
  if (!op || !op->is_text() || op->as_text() != fmt_::kOpUnpublish || !timestamp) {
    return err(refuse(400, "claim does not match"));
  }
  // A removal signed before the stored publication is refused even inside the window, so it cannot
  // take down a later one: with 5000 stored, 4999 fails and 5000 passes.
  if (!fresh(*timestamp, now_ms) || *timestamp < stored.timestamp) return err(refuse(401, "stale claim"));
  // Keys come from the stored export, so only a signer it lists can remove the entry.
  auto key = signer_key(stored.exported, *s->signer_id);
  if (!key) return err(refuse(401, "unknown signer"));
  if (!verify_signature(*key, *s->sign, *s->data, {})) return err(refuse(401, "invalid signature"));
  return *timestamp;
}

}  // namespace velk::directory_server
