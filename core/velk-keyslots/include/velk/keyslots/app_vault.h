// Opening an app's vault, or creating it when absent, and unlocking its
// master key without user input from the first silent slot (keystore or key
// file) that works. Both entries block the calling thread; one process at a
// time may open or create a given vault.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velk/base/result.h"
#include "velk/keyslots/app_secrets.h"
#include "velk/keyslots/errors.h"
#include "velk/keyslots/keyslot_file.h"
#include "velk/keyslots/signing_key.h"

namespace velk::keyslots {

// The credential an app brings to its core connection: none, an unlocked
// vault, or a bare Ed25519 signing key (both shared).
struct NoCredential {};
using SharedSigningKey = std::shared_ptr<const SigningKey>;
using CredentialChoice = std::variant<NoCredential, SharedAppSecrets, SharedSigningKey>;

// The master key from the first silent slot that unwraps, with its source;
// nothing when the file has no keystore or file slot; else the error of the
// last silent slot tried.
Result<std::optional<std::pair<Key32, UnlockSource>>, KeySlotError> unlock_silent(
    const KeySlotFile& file);

// The first slot of a new vault: a keystore slot unless VELK_KEYSTORE is
// exactly "off" or no keystore is available (or storing fails, after the
// falling-back line), else a file slot for dir/keyslots.key.
Result<UnlockSource, AppSecretsError> default_silent_slot(KeySlotFile& file,
                                                          std::span<const std::byte, 32> master,
                                                          const std::filesystem::path& dir,
                                                          std::string_view app_name);

// The common core of both entries: open the vault in `dir` when keyslots.cbor
// is a regular file there, otherwise create it.
Result<std::shared_ptr<AppSecrets>, AppSecretsError> open_or_create_in(
    const std::filesystem::path& dir, std::string_view app_name);

class AppVault {
 public:
  // The vault in `dir`. On success writes
  // "[secrets] {app}: app id {12 hex} unlocked via {source}" to standard
  // error; a failure is the text "app secrets for {app}: {error}".
  static Result<SharedAppSecrets, std::string> unlock(const std::filesystem::path& dir,
                                                      std::string_view app_name);

  // A choice that holds a credential comes back unchanged and nothing is
  // touched; otherwise the app's vault in vault_dir(app_name). A failure is
  // the text the app link wraps as its credential error ("app credential: {}"):
  // "no per-user data directory for the app vault" or "{dir}: {error}".
  // Writes nothing to standard error.
  static Result<CredentialChoice, std::string> open_or_create(CredentialChoice choice,
                                                              std::string_view app_name);
};

}  // namespace velk::keyslots
