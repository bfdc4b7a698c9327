// Keystore slots: a KEK kept as the secret of a Secret Service item named
// (app name, "keyslots/<hex master_id>"). Every call to the store runs on a
// short helper thread that the caller joins at once, and the availability
// probe runs once per process.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/keyslots/errors.h"
#include "velk/keyslots/keyslot_file.h"
#include "velk/keyslots/secret_bytes.h"
#include "velk/keyslots/secret_store.h"

namespace velk::keyslots {

// What the application may want to tell a person while its vault opens:
// a keystore call is under way (the Secret Service may first ask the user,
// e.g. for a new keyring's password, and the call waits for the answer), or
// a new vault's key went to a key file because the keystore refused it.
// Process-wide; either callback may be empty. Called on the thread that
// opens the vault.
struct KeystoreWatch {
  std::function<void(bool waiting)> waiting;
  std::function<void(const KeySlotError& refusal)> refused;
};
void set_keystore_watch(KeystoreWatch watch);
// Vault creation's report of the fallback to a key file.
void report_keystore_refused(const KeySlotError& refusal);

// Operation 1: creates the store and installs it as the process default.
Result<void, KeySlotError> keystore_set_default();
// keystore_set_default on a helper thread.
Result<void, KeySlotError> keystore_probe();
// The availability flag. The first call in the process runs the probe (later
// callers wait for it) and, when it fails, writes
// "[secrets] no platform keystore: {}" to standard error; the probe never
// runs again.
bool keystore_available();

// "keyslots/" followed by the 32 lower-case hex digits of `master_id`.
std::string keystore_entry_name(std::span<const std::byte, 16> master_id);

// An entry labelled "{service} keys" in the default store; created once more
// without the label when the store refuses it.
Result<KeystoreEntry, KeySlotError> keystore_entry(std::string_view service,
                                                   std::string_view account);

// A fresh random KEK stored as the item's secret / the KEK read back (exactly
// 32 bytes, else Invalid "keystore entry is not a 32-byte key"), each on a
// helper thread. A call that fails unexpectedly gives Invalid
// "platform keystore call panicked".
Result<Key32, KeySlotError> keystore_store_on_thread(std::string_view service,
                                                     std::string_view account);
Result<Key32, KeySlotError> keystore_fetch_on_thread(std::string_view service,
                                                     std::string_view account);

// Stores a new KEK under (app name, keystore_entry_name(master_id)), then
// appends the keystore slot with add_slot. On a store failure nothing is added.
Result<uint32_t, KeySlotError> add_keystore_slot(KeySlotFile& file,
                                                 std::span<const std::byte, 32> master,
                                                 std::string_view app_name);

}  // namespace velk::keyslots
