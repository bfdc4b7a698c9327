// The vault library's error types: KeySlotError (key-slot file, slots,
// keystore, key file) and AppSecretsError (opening, creating and unlocking a
// vault). message() gives the fixed text of each variant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/keyslots/keystore_error.h"

namespace velk::keyslots {

// A system error: the errno (0 for errors the vault names itself, such as
// "failed to write whole buffer") and its text.
struct SystemError {
  int code = 0;
  std::string text;

  static SystemError from_errno(int code);
  static SystemError custom(int code, std::string text) { return {code, std::move(text)}; }
};

class KeySlotError {
 public:
  enum class Kind {
    Io,                  // "key-slot file {}: {}"
    Invalid,             // "key-slot file is not valid: {}"
    UnsupportedVersion,  // "unsupported key-slot file version {}"
    NoSlotOfKind,        // "no {} slot in key-slot file"
    NoSuchSlot,          // "no such slot id {}"
    WrongSecret,         // "wrong secret (or tampered slot)"
    Kdf,                 // "key derivation failed: {}"
    Keystore,            // "platform keystore: {}"
    KeystoreForeign,     // "platform keystore entry {} belongs to another vault of this app"
  };

  // Result<void, E> needs a default value; it is never reported.
  KeySlotError() : kind_(Kind::WrongSecret) {}
  static KeySlotError io(std::filesystem::path path, SystemError error);
  static KeySlotError invalid(std::string text);
  static KeySlotError unsupported_version(uint32_t version);
  static KeySlotError no_slot_of_kind(std::string kind);
  static KeySlotError no_such_slot(uint32_t id);
  static KeySlotError wrong_secret();
  static KeySlotError kdf(std::string text);
  static KeySlotError keystore(KeystoreError error);
  static KeySlotError keystore_foreign(std::string entry);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const SystemError& system_error() const { return system_; }
  // The text of Invalid, Kdf, NoSlotOfKind and KeystoreForeign.
  const std::string& text() const { return text_; }
  uint32_t number() const { return number_; }
  const KeystoreError& keystore_error() const { return keystore_; }

  std::string message() const;

 private:
  explicit KeySlotError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  SystemError system_;
  std::string text_;
  uint32_t number_ = 0;
  KeystoreError keystore_;
};

class AppSecretsError {
 public:
  enum class Kind {
    Slots,              // the KeySlotError's own text
    Io,                 // "{}: {}"
    InvalidCredential,  // "app credential file is not valid: {}"
    NotSealedForApp,    // "app credential {} was not sealed for app {} (...)"
    NoKeystore,         // "no platform keystore available in this session"
    Locked,             // "app secrets are locked; available slots: {}"
    NoVault,            // "no vault at {}"
    VaultExists,        // "a vault already exists at {}"
  };

  AppSecretsError(KeySlotError slots);  // the Slots variant
  // Result<void, E> needs a default value; it is never reported.
  AppSecretsError() : AppSecretsError(Kind::NoKeystore) {}
  static AppSecretsError io(std::filesystem::path path, SystemError error);
  static AppSecretsError invalid_credential(std::string text);
  static AppSecretsError not_sealed_for_app(std::filesystem::path path, std::string app_name);
  static AppSecretsError no_keystore();
  static AppSecretsError locked(std::vector<std::string> kinds);
  static AppSecretsError no_vault(std::filesystem::path path);
  static AppSecretsError vault_exists(std::filesystem::path path);

  Kind kind() const { return kind_; }
  // Only for Slots.
  const KeySlotError& slots() const { return slots_; }
  const std::filesystem::path& path() const { return path_; }
  const SystemError& system_error() const { return system_; }
  // InvalidCredential's text, NotSealedForApp's app name.
  const std::string& text() const { return text_; }
  const std::vector<std::string>& kinds() const { return kinds_; }

  std::string message() const;

 private:
  explicit AppSecretsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  KeySlotError slots_;
  std::filesystem::path path_;
  SystemError system_;
  std::string text_;
  std::vector<std::string> kinds_;
};

}  // namespace velk::keyslots
