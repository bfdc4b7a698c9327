/*
 * Pins the exact message text of both error types, one table row per case. Each row builds an
 * error through a factory or constructor and pairs it with the full text that message() must give,
 * so a change of wording, quoting or punctuation fails here. KeystoreError values are wrapped in
 * KeySlotError, and KeySlotError in AppSecretsError, so the rows also show what each layer puts in
 * front of the inner text.
 */
#include "velk/keyslots/errors.h"

#include <gtest/gtest.h>

namespace velk::keyslots {
namespace {

// The two keystore rows differ in how the fields are used: NoEntry prints a fixed sentence and its
// strings stay empty, while Invalid puts "label" and "bad" into its text.
TEST(Errors, KeySlotErrorTexts) {
  const std::pair<KeySlotError, const char*> cases[] = {
      {KeySlotError::io("/v/keyslots.key", SystemError::from_errno(ENOENT)),
       "key-slot file /v/keyslots.key: No such file or directory"},
      {KeySlotError::invalid("missing field `kind`"),
       "key-slot file is not valid: missing field `kind`"},
      {KeySlotError::unsupported_version(2), "unsupported key-slot file version 2"},
      {KeySlotError::no_slot_of_kind("file"), "no file slot in key-slot file"},
      {KeySlotError::no_such_slot(7), "no such slot id 7"},
      {KeySlotError::wrong_secret(), "wrong secret (or tampered slot)"},
      {KeySlotError::kdf("x"), "key derivation failed: x"},
      {KeySlotError::keystore({KeystoreError::Kind::NoEntry, "", ""}),
       "platform keystore: No matching credential found"},
      {KeySlotError::keystore({KeystoreError::Kind::Invalid, "label", "bad"}),
       "platform keystore: Value of 'label' is invalid: bad"},
      {KeySlotError::keystore_foreign("keyslots/00"),
       "platform keystore entry keyslots/00 belongs to another vault of this app"},
  };
  // The whole string is compared, so text added before or after also fails.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

// A wrapped KeySlotError keeps its text unchanged, with no prefix. io() here starts with the bare
// path, unlike KeySlotError::io(), which writes "key-slot file" before it. The locked() rows fix
// the list format: quoted names with a comma and a space, and [] when there are none.
TEST(Errors, AppSecretsErrorTexts) {
  const std::pair<AppSecretsError, const char*> cases[] = {
      {AppSecretsError(KeySlotError::wrong_secret()), "wrong secret (or tampered slot)"},
      {AppSecretsError::io("/v", SystemError::from_errno(EEXIST)), "/v: File exists"},
      {AppSecretsError::invalid_credential("seed is not 32 bytes"),
       "app credential file is not valid: seed is not 32 bytes"},
      {AppSecretsError::not_sealed_for_app("/v/app-credential.cbor", "Other"),
       "app credential /v/app-credential.cbor was not sealed for app Other (vault created "
       "under another app name, or tampered); wipe the vault to start fresh"},
      {AppSecretsError::no_keystore(), "no platform keystore available in this session"},
      {AppSecretsError::locked({"passphrase", "recovery"}),
       "app secrets are locked; available slots: [\"passphrase\", \"recovery\"]"},
      {AppSecretsError::locked({}), "app secrets are locked; available slots: []"},
      {AppSecretsError::no_vault("/v/keyslots.cbor"), "no vault at /v/keyslots.cbor"},
      {AppSecretsError::vault_exists("/v/keyslots.cbor"),
       "a vault already exists at /v/keyslots.cbor"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

}  // namespace
}  // namespace velk::keyslots
