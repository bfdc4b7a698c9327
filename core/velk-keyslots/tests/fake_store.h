// An in-memory SecretStore for the keystore and vault tests, with switches
// for the store's failure modes.
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "velk/keyslots/secret_store.h"

namespace velk::keyslots::test {

// Entries are plain service, account and label values, and the secrets live in `items`, so any
// entry with the same service and account reaches the same item. Calls may come from helper
// threads, hence the mutex around the map.
class FakeStore : public SecretStore {
 public:
  Result<KeystoreEntry, KeystoreError> entry(std::string_view service, std::string_view account,
                                             std::optional<std::string> label) override {
    // Only an entry that asks for a label is refused, so a second attempt without one succeeds.
    if (label && reject_label) {
      return err(KeystoreError{KeystoreError::Kind::Invalid, "label", "not here"});
    }
    return KeystoreEntry{std::string(service), std::string(account), std::move(label)};
  }
  Result<void, KeystoreError> set_secret(const KeystoreEntry& e,
                                         std::span<const std::byte> secret) override {
    // The exception is tested before fail_set, so it wins when both are set. Either way `items` is
    // left untouched.
    if (throw_on_call) throw std::runtime_error("boom");
    if (fail_set) return err(KeystoreError{KeystoreError::Kind::PlatformFailure, "locked", ""});
    std::lock_guard lock(mutex);
    // Storing again under the same pair replaces both secret and label. A missing label is
    // recorded as "".
    items[{e.service, e.account}] = {std::vector<std::byte>(secret.begin(), secret.end()),
                                     e.label.value_or("")};
    return {};
  }
  Result<SecretBytes, KeystoreError> get_secret(const KeystoreEntry& e) override {
    if (throw_on_call) throw std::runtime_error("boom");
    std::lock_guard lock(mutex);
    auto it = items.find({e.service, e.account});
    if (it == items.end()) return err(KeystoreError{KeystoreError::Kind::NoEntry, "", ""});
    // The buffer takes the stored size, whatever it is, so tests can plant items of a wrong
    // length.
    SecretBytes out(it->second.first.size());
    std::copy(it->second.first.begin(), it->second.first.end(), out.span().begin());
    return out;
  }

  // The switches are read without the lock, so set them before the call they should affect.
  bool reject_label = false;
  bool fail_set = false;
  bool throw_on_call = false;
  std::mutex mutex;
  // (service, account) -> (secret, label)
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<std::byte>, std::string>>
      items;
};

// Installs `store` as what the probe creates (or a failing probe when null)
// and forgets any earlier probe.
inline void install_store(std::shared_ptr<FakeStore> store) {
  reset_keystore_for_tests();
  // The factory holds its own shared_ptr, so the store lives at least as long as the factory stays
  // installed.
  set_secret_store_factory([store]() -> Result<std::shared_ptr<SecretStore>, KeystoreError> {
    if (!store) {
      return err(KeystoreError{KeystoreError::Kind::NoStorageAccess, "no session bus", ""});
    }
    return std::shared_ptr<SecretStore>(store);
  });
}

}  // namespace velk::keyslots::test
