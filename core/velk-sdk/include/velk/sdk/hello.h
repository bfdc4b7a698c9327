// The app's login to the core: the signed hello exchange, the check of the
// core's signature over the same transcript, and the trust-on-first-use pin
// of the core's host key in the app vault (core-pin.cbor).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/keyslots/app_secrets.h"
#include "velk/keyslots/app_vault.h"
#include "velk/keyslots/errors.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/sdk_error.h"

namespace velk::sdk {

using Key32Bytes = std::array<uint8_t, 32>;

// Unresolved (NoCredential), Vault (the unlocked app vault; the only kind
// that pins the core key) or Key (a bare signing key).
using ConnectCredential = keyslots::CredentialChoice;

struct HandshakeStatus {
  enum class Kind : uint8_t { Pending, Approved, Denied, CoreKeyChanged };
  Kind kind;
  Key32Bytes app_id{};  // Pending, Approved, Denied
  std::string reason;   // Denied
};

using StatusCallback = std::function<void(const HandshakeStatus&)>;

struct ConnectOptions {
  ConnectCredential credential;
  std::vector<std::string> protocols;
  std::shared_ptr<StatusCallback> on_status;  // called on the exchanging thread
  bool admin = false;
  // Time for the login's deadline and the reconnect back-off.
  std::shared_ptr<Clock> clock = system_clock();
};

// How long the login may wait for the core before it has answered with a
// status. Once the core says "pending", the wait for the decision is open.
inline constexpr std::chrono::seconds kHelloDeadline{15};

// Runs the login on a connected socket; blocks until ready or the first
// failure. Never closes the socket.
Result<void, SdkError> authenticate_with_core(int fd, const std::string& app_name,
                                              const ConnectOptions& options);

// SHA-256(context || core nonce || app nonce || core key || app key || name).
Key32Bytes auth_transcript_digest(std::string_view context, std::span<const uint8_t, 32> core_nonce,
                                  std::span<const uint8_t, 32> app_nonce,
                                  std::span<const uint8_t, 32> core_key,
                                  std::span<const uint8_t, 32> app_key, std::string_view app_name);
// The credential's public key; none for Unresolved.
std::optional<Key32Bytes> public_key_of(const ConnectCredential& credential);
// Ed25519 signature of the digest by the credential's key (Vault or Key).
std::array<uint8_t, 64> sign_auth_digest(const ConnectCredential& credential,
                                         std::span<const uint8_t, 32> digest);
// SHA-256 of the credential's public key.
Key32Bytes app_id_of(const ConnectCredential& credential);
// A Key credential with a fresh key from the OS random source.
ConnectCredential generate_signing_key();

// The first entry of text `key` in `map`, which must be a byte string of
// exactly `length`; else Handshake "`{key}` missing or not {length} bytes".
Result<std::vector<uint8_t>, SdkError> fixed_bytes_field(const cbor::Value& map, std::string_view key,
                                                         std::size_t length);
// {"type": "signal", "signal": "ready"}; the last entry of a repeated key counts.
bool is_ready_signal(const cbor::Value& value);
// The first 4 bytes as 8 lower-case hex digits.
std::string short_key_hex(std::span<const uint8_t, 32> key);
cbor::Value cbor_map_from_entries(std::vector<std::pair<std::string, cbor::Value>> entries);
SdkError credential_error_text(const keyslots::AppSecretsError& error);

SdkError handshake_error_no_hello();
SdkError handshake_error_bad_core_key();
SdkError handshake_error_bad_core_sig();

// core-pin.cbor in the vault directory: {"version": 1, "sealed": blob}, the
// core key sealed under "core-pin-v1" with the app name as associated data.
class CorePin {
 public:
  static constexpr const char* kFileName = "core-pin.cbor";
  static constexpr const char* kLabel = "core-pin-v1";

  // No pin when the file does not exist.
  static Result<std::optional<Key32Bytes>, keyslots::AppSecretsError> load(const keyslots::AppSecrets& secrets);
  static Result<void, keyslots::AppSecretsError> store(const keyslots::AppSecrets& secrets,
                                                       std::span<const uint8_t, 32> key);
  // The file's bytes for a sealed blob.
  static std::vector<uint8_t> encode(std::span<const uint8_t> sealed);
  // The sealed blob of the file's bytes; InvalidCredential texts on failure.
  static Result<std::vector<uint8_t>, std::string> decode(std::span<const uint8_t> bytes);
};

}  // namespace velk::sdk
