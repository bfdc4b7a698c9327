// The app's Ed25519 credential in its vault: app-credential.cbor holds the
// public key and the seed sealed under the vault master key for this app
// name. Operations run on the caller's thread and take no lock; a given
// vault is opened from one place at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/keyslots/app_secrets.h"
#include "velk/keyslots/errors.h"
#include "velk/keyslots/keyslot_file.h"
#include "velk/keyslots/signing_key.h"

namespace velk::keyslots {

struct AppCredential {
  uint32_t version = 1;
  std::vector<std::byte> pubkey;       // 32 bytes as written; not checked on reading
  std::vector<std::byte> sealed_seed;  // 72 bytes as written

  // The exact 137 file bytes.
  std::vector<std::byte> encode() const;
  // Lenient reader; failures are InvalidCredential with the reader's text.
  static Result<AppCredential, AppSecretsError> parse(std::span<const std::byte> bytes);

  // A new key pair, sealed and written to app-credential.cbor in `dir`
  // (replacing any file of that name).
  static Result<SigningKey, AppSecretsError> create(const std::filesystem::path& dir,
                                                    std::span<const std::byte, 32> master,
                                                    std::string_view app_name);
  // No credential when the file does not exist; otherwise the record or Io /
  // InvalidCredential.
  static Result<std::optional<AppCredential>, AppSecretsError> decode(
      const std::filesystem::path& dir);
  // The unlocked vault: the credential opened (or created when the file is
  // missing) and checked against its public key. Takes over its inputs; on
  // failure the master key is wiped.
  static Result<std::shared_ptr<AppSecrets>, AppSecretsError> open(
      const std::filesystem::path& dir, KeySlotFile slots, Key32 master,
      std::string_view app_name, UnlockSource source);
};

}  // namespace velk::keyslots
