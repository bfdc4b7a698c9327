/*
 * Turns failures of the key-slot code into text for people. Named factories build a KeySlotError
 * or AppSecretsError by setting its kind and then the members that kind needs; message() later
 * switches on the same kind and reads those members back, so a factory and its case have to be
 * changed together. The errors nest: a KeystoreError can sit inside a KeySlotError, which can sit
 * inside an AppSecretsError, and the outer message() calls the inner one. SystemError carries an
 * errno and its text for the I/O kinds.
 */
#include "velk/keyslots/errors.h"

#include <fmt/format.h>

#include <cstring>

namespace velk::keyslots {

// The meaning of detail and detail2 changes with kind, and some kinds use neither. With TooLong,
// detail "user" and detail2 "255" give "Value of 'user' is longer than the platform limit of 255
// chars"; with Ambiguous, detail is the count and detail2 describes the matches.
std::string KeystoreError::message() const {
  switch (kind) {
    case Kind::PlatformFailure: return fmt::format("Platform failure: {}", detail);
    case Kind::NoStorageAccess: return fmt::format("Couldn't access platform storage: {}", detail);
    case Kind::NoEntry: return "No matching credential found";
    case Kind::BadEncoding: return "Password data is not valid UTF-8";
    case Kind::BadDataFormat: return fmt::format("Secret data is malformed: {}", detail);
    case Kind::BadStoreFormat: return fmt::format("Store data is malformed: {}", detail);
    case Kind::TooLong:
      return fmt::format("Value of '{}' is longer than the platform limit of {} chars", detail,
                         detail2);
    case Kind::Invalid: return fmt::format("Value of '{}' is invalid: {}", detail, detail2);
    case Kind::Ambiguous:
      return fmt::format("Entry is matched by {} credentials: {}", detail, detail2);
    case Kind::NoDefaultStore:
      return "No default store has been set, so cannot search or create entries";
    case Kind::NotSupportedByStore: return fmt::format("Unsupported: {}", detail);
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind; such a value would get an empty message here.
  return {};
}

// Pass an errno saved right after the failing call, since a later library call may overwrite it.
SystemError SystemError::from_errno(int code) { return {code, std::strerror(code)}; }

KeySlotError KeySlotError::io(std::filesystem::path path, SystemError error) {
  KeySlotError e(Kind::Io);
  e.path_ = std::move(path);
  e.system_ = std::move(error);
  return e;
}

KeySlotError KeySlotError::invalid(std::string text) {
  KeySlotError e(Kind::Invalid);
  e.text_ = std::move(text);
  return e;
}

// number_ holds a version here and a slot id in no_such_slot; kind_ tells message() which of the
// two it is.
KeySlotError KeySlotError::unsupported_version(uint32_t version) {
  KeySlotError e(Kind::UnsupportedVersion);
  e.number_ = version;
  return e;
}

KeySlotError KeySlotError::no_slot_of_kind(std::string kind) {
  KeySlotError e(Kind::NoSlotOfKind);
  e.text_ = std::move(kind);
  return e;
}

KeySlotError KeySlotError::no_such_slot(uint32_t id) {
  KeySlotError e(Kind::NoSuchSlot);
  e.number_ = id;
  return e;
}

KeySlotError KeySlotError::wrong_secret() { return KeySlotError(Kind::WrongSecret); }

KeySlotError KeySlotError::kdf(std::string text) {
  KeySlotError e(Kind::Kdf);
  e.text_ = std::move(text);
  return e;
}

// Keeps the whole KeystoreError and not its text, so message() formats it when asked: a NoEntry
// comes out as "platform keystore: No matching credential found".
KeySlotError KeySlotError::keystore(KeystoreError error) {
  KeySlotError e(Kind::Keystore);
  e.keystore_ = std::move(error);
  return e;
}

KeySlotError KeySlotError::keystore_foreign(std::string entry) {
  KeySlotError e(Kind::KeystoreForeign);
  e.text_ = std::move(entry);
  return e;
}

std::string KeySlotError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("key-slot file {}: {}", path_.string(), system_.text);
    case Kind::Invalid: return fmt::format("key-slot file is not valid: {}", text_);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported key-slot file version {}", number_);
    case Kind::NoSlotOfKind: return fmt::format("no {} slot in key-slot file", text_);
    case Kind::NoSuchSlot: return fmt::format("no such slot id {}", number_);
    case Kind::WrongSecret: return "wrong secret (or tampered slot)";
    case Kind::Kdf: return fmt::format("key derivation failed: {}", text_);
    case Kind::Keystore: return fmt::format("platform keystore: {}", keystore_.message());
    case Kind::KeystoreForeign:
      return fmt::format("platform keystore entry {} belongs to another vault of this app", text_);
  }
  return {};
}

AppSecretsError::AppSecretsError(KeySlotError slots) : kind_(Kind::Slots), slots_(std::move(slots)) {}

AppSecretsError AppSecretsError::io(std::filesystem::path path, SystemError error) {
  AppSecretsError e(Kind::Io);
  e.path_ = std::move(path);
  e.system_ = std::move(error);
  return e;
}

AppSecretsError AppSecretsError::invalid_credential(std::string text) {
  AppSecretsError e(Kind::InvalidCredential);
  e.text_ = std::move(text);
  return e;
}

// Both members are needed: path_ names the credential file and text_ the app name, and the message
// quotes them in that order.
AppSecretsError AppSecretsError::not_sealed_for_app(std::filesystem::path path,
                                                    std::string app_name) {
  AppSecretsError e(Kind::NotSealedForApp);
  e.path_ = std::move(path);
  e.text_ = std::move(app_name);
  return e;
}

AppSecretsError AppSecretsError::no_keystore() { return AppSecretsError(Kind::NoKeystore); }

AppSecretsError AppSecretsError::locked(std::vector<std::string> kinds) {
  AppSecretsError e(Kind::Locked);
  e.kinds_ = std::move(kinds);
  return e;
}

AppSecretsError AppSecretsError::no_vault(std::filesystem::path path) {
  AppSecretsError e(Kind::NoVault);
  e.path_ = std::move(path);
  return e;
}

AppSecretsError AppSecretsError::vault_exists(std::filesystem::path path) {
  AppSecretsError e(Kind::VaultExists);
  e.path_ = std::move(path);
  return e;
}

std::string AppSecretsError::message() const {
  switch (kind_) {
    // No prefix is added, so a wrong secret reads the same here as from KeySlotError: "wrong
    // secret (or tampered slot)".
    case Kind::Slots: return slots_.message();
    case Kind::Io: return fmt::format("{}: {}", path_.string(), system_.text);
    case Kind::InvalidCredential: return fmt::format("app credential file is not valid: {}", text_);
    case Kind::NotSealedForApp:
      return fmt::format(
          "app credential {} was not sealed for app {} (vault created under another app name, "
          "or tampered); wipe the vault to start fresh",
          path_.string(), text_);
    case Kind::NoKeystore: return "no platform keystore available in this session";
    case Kind::Locked: {
      // Builds a quoted, comma-separated list. The closing bracket comes from the format string
      // below, not from the loop: kinds a and b give ["a", "b"], and no kinds give [].
      std::string list = "[";
      for (std::size_t i = 0; i < kinds_.size(); ++i) {
        if (i) list += ", ";
        list += '"' + kinds_[i] + '"';
      }
      return fmt::format("app secrets are locked; available slots: {}]", list);
    }
    case Kind::NoVault: return fmt::format("no vault at {}", path_.string());
    case Kind::VaultExists: return fmt::format("a vault already exists at {}", path_.string());
  }
  return {};
}

}  // namespace velk::keyslots
