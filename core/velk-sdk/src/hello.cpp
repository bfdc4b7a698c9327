/*
 * Runs the app's side of the opening handshake with a core over a connected descriptor. Both ends
 * exchange a public key and a nonce, then sign a SHA-256 transcript of those values, each under
 * its own context string. authenticate_with_core drives the exchange in order: preamble, hello,
 * signature with the requested protocols and permissions, then status frames until the core says
 * ready. Key, nonce and signature lengths are checked on receipt, because the helpers that follow
 * read fixed sizes. With an app secrets credential, the core's key is also compared with a stored
 * pin.
 */
#include "velk/sdk/hello.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "velk/keyslots/random.h"
#include "velk/keyslots/signing_key.h"
#include "velk/sdk/frame_codec.h"
#include "velk/sdk/frame_format.h"

namespace velk::sdk {

namespace {

// The two contexts differ so that a signature made by one side cannot pass as the other's over the
// same nonces and keys.
constexpr std::string_view kAppContext = "velk-app-auth-v1";
constexpr std::string_view kCoreContext = "velk-core-auth-v1";

const keyslots::SigningKey* signing_key_of(const ConnectCredential& c) {
  if (const auto* v = std::get_if<keyslots::SharedAppSecrets>(&c)) return &(*v)->credential();
  if (const auto* k = std::get_if<keyslots::SharedSigningKey>(&c)) return k->get();
  return nullptr;
}

const cbor::Value* first_text_key(const cbor::Value& map, std::string_view key) {
  return map.is_map() ? map.find(key) : nullptr;
}

// Does not check the size: fixed_bytes_field must have fixed the length at 32 before the vector
// gets here.
std::span<const uint8_t, 32> span32(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, 32>(v.data(), 32);
}

void report(const ConnectOptions& options, HandshakeStatus status) {
  if (options.on_status && *options.on_status) (*options.on_status)(status);
}

// The core's signature over the transcript, checked strictly: canonical S,
// and neither R nor the key of small order (libsodium's verification).
Result<void, SdkError> verify_core_signature(const std::vector<uint8_t>& core_key,
                                             const std::vector<uint8_t>& sig,
                                             std::span<const uint8_t, 32> digest) {
  if (crypto_core_ed25519_is_valid_point(core_key.data()) != 1) return err(handshake_error_bad_core_key());
  if (crypto_sign_verify_detached(sig.data(), digest.data(), digest.size(), core_key.data()) != 0) {
    return err(handshake_error_bad_core_sig());
  }
  return {};
}

// The first key seen becomes the pin; later handshakes with the same secrets must present the same
// 32 bytes. A failed load or store ends the handshake instead of letting it go on without a pin. A
// mismatch is reported to the callback before the error is returned, and the stored pin is left as
// it was.
Result<void, SdkError> check_pin(const keyslots::AppSecrets& secrets, const std::vector<uint8_t>& core_key,
                                 const ConnectOptions& options) {
  auto pinned = CorePin::load(secrets);
  if (!pinned) return err(credential_error_text(pinned.error()));
  if (!pinned->has_value()) {
    auto stored = CorePin::store(secrets, span32(core_key));
    if (!stored) return err(credential_error_text(stored.error()));
    return {};
  }
  const Key32Bytes& pin = **pinned;
  if (std::memcmp(pin.data(), core_key.data(), 32) == 0) return {};
  report(options, HandshakeStatus{HandshakeStatus::Kind::CoreKeyChanged, {}, {}});
  return err(SdkError::core_key_changed(short_key_hex(pin), short_key_hex(span32(core_key))));
}

}  // namespace

// Both ends must hash the same bytes in the same order. Four arguments share one type, so swapping
// two would compile and show up only when verification fails. The name is the one field of open
// length and comes last, so the fields before it need no length prefixes. With the 16-byte app
// context and the name "demo" the input is 16 + 4 * 32 + 4 = 148 bytes.
Key32Bytes auth_transcript_digest(std::string_view context, std::span<const uint8_t, 32> core_nonce,
                                  std::span<const uint8_t, 32> app_nonce,
                                  std::span<const uint8_t, 32> core_key,
                                  std::span<const uint8_t, 32> app_key, std::string_view app_name) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(context.data()), context.size());
  crypto_hash_sha256_update(&st, core_nonce.data(), 32);
  crypto_hash_sha256_update(&st, app_nonce.data(), 32);
  crypto_hash_sha256_update(&st, core_key.data(), 32);
  crypto_hash_sha256_update(&st, app_key.data(), 32);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(app_name.data()), app_name.size());
  Key32Bytes out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::optional<Key32Bytes> public_key_of(const ConnectCredential& credential) {
  const auto* key = signing_key_of(credential);
  if (key == nullptr) return std::nullopt;
  Key32Bytes out{};
  std::memcpy(out.data(), key->public_key.data(), 32);
  return out;
}

// The secret key is expanded from the seed for this one call and wiped afterwards. The signature
// thus belongs to the seed, while the hello sends the stored public_key; the two must be one pair
// or the core cannot verify it. Without a key the result is zero-filled, which
// authenticate_with_core rules out by checking public_key_of first.
std::array<uint8_t, 64> sign_auth_digest(const ConnectCredential& credential,
                                         std::span<const uint8_t, 32> digest) {
  std::array<uint8_t, 64> sig{};
  const auto* key = signing_key_of(credential);
  if (key == nullptr) return sig;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key->seed.data());
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

Key32Bytes app_id_of(const ConnectCredential& credential) {
  Key32Bytes id{};
  const auto pk = public_key_of(credential);
  if (pk) crypto_hash_sha256(id.data(), pk->data(), pk->size());
  return id;
}

ConnectCredential generate_signing_key() {
  return std::make_shared<const keyslots::SigningKey>(keyslots::SigningKey::generate());
}

// Demands the exact length, since callers pass the bytes on as fixed-size spans. An absent key, a
// wrong type and a wrong length give the same error.
Result<std::vector<uint8_t>, SdkError> fixed_bytes_field(const cbor::Value& map, std::string_view key,
                                                         std::size_t length) {
  const cbor::Value* v = first_text_key(map, key);
  if (v == nullptr || !v->is_bytes() || v->as_bytes().size() != length) {
    return err(SdkError::handshake(fmt::format("`{}` missing or not {} bytes", key, length)));
  }
  return v->as_bytes();
}

// Entries that are not text on both sides are ignored, and if a key is repeated its last text
// value counts.
bool is_ready_signal(const cbor::Value& value) {
  if (!value.is_map()) return false;
  const std::string* type = nullptr;
  const std::string* signal = nullptr;
  for (const auto& [k, v] : value.as_map()) {
    if (!k.is_text() || !v.is_text()) continue;
    if (k.as_text() == "type") type = &v.as_text();
    if (k.as_text() == "signal") signal = &v.as_text();
  }
  return type != nullptr && signal != nullptr && *type == "signal" && *signal == "ready";
}

// Four bytes give eight digits, which is meant for messages and not for comparing keys. A first
// byte of 0x3f starts the text with "3f".
std::string short_key_hex(std::span<const uint8_t, 32> key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[key[i] >> 4];
    out += kHex[key[i] & 0xf];
  }
  return out;
}

cbor::Value cbor_map_from_entries(std::vector<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  m.reserve(entries.size());
  for (auto& [k, v] : entries) m.emplace_back(cbor::Value::text(std::move(k)), std::move(v));
  return cbor::Value::map(std::move(m));
}

SdkError credential_error_text(const keyslots::AppSecretsError& error) {
  return SdkError::credential(error.message());
}

SdkError handshake_error_no_hello() { return SdkError::handshake("expected the core's hello"); }
SdkError handshake_error_bad_core_key() {
  return SdkError::handshake("the core's host key is not a valid Ed25519 key");
}
SdkError handshake_error_bad_core_sig() {
  return SdkError::handshake("the core's signature does not verify");
}

// Blocks until the core is ready, the app is denied or a step fails. The descriptor stays open on
// failure, and options.clock must be set, as it is dereferenced without a check.
Result<void, SdkError> authenticate_with_core(int fd, const std::string& app_name,
                                              const ConnectOptions& options) {
  const auto app_key = public_key_of(options.credential);
  if (!app_key) return err(SdkError::credential("no credential (connect options not resolved)"));

  std::array<uint8_t, 32> app_nonce{};
  // A fresh nonce per attempt ties the core's signature to this handshake; one made for an earlier
  // attempt would not match the digest.
  keyslots::fill_random(std::as_writable_bytes(std::span(app_nonce)));

  // Until the core has given a status it must answer within the deadline; a
  // pending app then waits for the user's decision without one.
  Clock& clock = *options.clock;
  // One fixed point in time covers the hello and the statuses, so skipped frames do not extend it.
  // Only a pending status lifts it: after an immediate approval, ready must still arrive in time.
  const auto deadline = clock.now() + kHelloDeadline;
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(kHelloDeadline);
  bool pending_seen = false;
  bool status_seen = false;
  auto next_frame = [&]() -> Result<cbor::Value, SdkError> {
    if (pending_seen) return read_frame(fd);
    return read_frame_until(fd, clock, deadline, budget);
  };

  auto sent = send_all(fd, frame_format::kPreamble, sizeof frame_format::kPreamble);
  if (!sent) return sent;
  sent = write_frame(fd, cbor_map_from_entries({{"hello", cbor_map_from_entries({
      {"pubkey", cbor::Value::bytes(app_key->data(), 32)},
      {"nonce", cbor::Value::bytes(app_nonce.data(), 32)},
      {"name", cbor::Value::text(app_name)},
  })}}));
  if (!sent) return sent;

  auto hello_frame = next_frame();
  if (!hello_frame) return err(std::move(hello_frame).error());
  const cbor::Value* hello = first_text_key(*hello_frame, "hello");
  if (hello == nullptr) return err(handshake_error_no_hello());
  auto core_key = fixed_bytes_field(*hello, "pubkey", 32);
  if (!core_key) return err(std::move(core_key).error());
  auto core_nonce = fixed_bytes_field(*hello, "nonce", 32);
  if (!core_nonce) return err(std::move(core_nonce).error());

  const auto app_digest = auth_transcript_digest(kAppContext, span32(*core_nonce), app_nonce,
                                                 span32(*core_key), *app_key, app_name);
  const auto sig = sign_auth_digest(options.credential, app_digest);
  cbor::Array protocols;
  for (const auto& p : options.protocols) protocols.push_back(cbor::Value::text(p));
  sent = write_frame(fd, cbor_map_from_entries({
      {"auth", cbor_map_from_entries({{"sig", cbor::Value::bytes(sig.data(), sig.size())}})},
      {"protocols", cbor::Value::array(std::move(protocols))},
      {"permissions", cbor_map_from_entries({{"admin", cbor::Value::boolean(options.admin)}})},
  }));
  if (!sent) return sent;

  const Key32Bytes app_id = app_id_of(options.credential);
  for (;;) {
    auto frame = next_frame();
    if (!frame) return err(std::move(frame).error());
    if (is_ready_signal(*frame)) {
      // status_seen becomes true only after the core's signature has been checked, so a ready from
      // a peer that has proved nothing yet is refused.
      if (!status_seen) return err(SdkError::handshake("ready before the core authenticated"));
      return write_frame(fd, cbor_map_from_entries({{"ready", cbor::Value::boolean(true)}}));
    }
    const cbor::Value* auth = first_text_key(*frame, "auth");
    if (auth == nullptr) continue;

    // The signature is required on the first auth frame; later ones carry a changed status and are
    // not checked for one. The digest is rebuilt under the core's context, so it differs from the
    // one the app signed.
    if (!status_seen) {
      auto core_sig = fixed_bytes_field(*auth, "sig", 64);
      if (!core_sig) return err(std::move(core_sig).error());
      const auto core_digest = auth_transcript_digest(kCoreContext, span32(*core_nonce), app_nonce,
                                                      span32(*core_key), *app_key, app_name);
      auto verified = verify_core_signature(*core_key, *core_sig, core_digest);
      if (!verified) return verified;
      // Comes after the signature check, so a key is not pinned until the core has proved that it
      // holds the secret half. A bare signing key skips the pin.
      if (const auto* vault = std::get_if<keyslots::SharedAppSecrets>(&options.credential)) {
        auto pinned = check_pin(**vault, *core_key, options);
        if (!pinned) return pinned;
      }
    }

    const cbor::Value* status = first_text_key(*auth, "status");
    if (status == nullptr || !status->is_text()) return err(SdkError::handshake("status missing"));
    const std::string& s = status->as_text();
    if (s == "pending") {
      pending_seen = true;
      report(options, HandshakeStatus{HandshakeStatus::Kind::Pending, app_id, {}});
      status_seen = true;
    } else if (s == "approved") {
      // An approval with no wait before it is not reported; the callback hears Approved only as
      // the end of a Pending.
      if (pending_seen) report(options, HandshakeStatus{HandshakeStatus::Kind::Approved, app_id, {}});
      status_seen = true;
    } else if (s == "denied") {
      const cbor::Value* reason = first_text_key(*auth, "reason");
      std::string why = reason != nullptr && reason->is_text() ? reason->as_text() : "denied";
      report(options, HandshakeStatus{HandshakeStatus::Kind::Denied, app_id, why});
      return err(SdkError::denied(std::move(why)));
    } else {
      return err(SdkError::handshake(fmt::format("unknown status `{}`", s)));
    }
  }
}

}  // namespace velk::sdk
