// The credential-store front end of the platform keystore: the four
// operations the vault uses, behind an interface so tests can stand in a
// store of their own. The real store is the freedesktop Secret Service over
// the D-Bus session bus (libsecret).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/keyslots/keystore_error.h"
#include "velk/keyslots/secret_bytes.h"

namespace velk::keyslots {

// An item address (service, account) with its optional label.
struct KeystoreEntry {
  std::string service;
  std::string account;
  std::optional<std::string> label;
};

// Methods may run on any thread (each vault call runs on a helper thread).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Operation 2: an entry for (service, account); a store may refuse the
  // label with an Invalid or NotSupportedByStore error.
  virtual Result<KeystoreEntry, KeystoreError> entry(std::string_view service,
                                                     std::string_view account,
                                                     std::optional<std::string> label) = 0;
  // Operation 3: afterwards the item exists and holds exactly `secret`.
  virtual Result<void, KeystoreError> set_secret(const KeystoreEntry& entry,
                                                 std::span<const std::byte> secret) = 0;
  // Operation 4: the bytes as stored; NoEntry when no item matches.
  virtual Result<SecretBytes, KeystoreError> get_secret(const KeystoreEntry& entry) = 0;
};

// Operation 1 creates a store with its default settings (connecting to the
// service); the probe installs the result as the process-wide default.
using SecretStoreFactory = std::function<Result<std::shared_ptr<SecretStore>, KeystoreError>()>;

// The Secret Service store through libsecret.
Result<std::shared_ptr<SecretStore>, KeystoreError> open_secret_service_store();

// Test seams: the factory the probe uses (default: open_secret_service_store),
// and forgetting the probe's result and the default store, so one test
// process can run several probes.
void set_secret_store_factory(SecretStoreFactory factory);
void reset_keystore_for_tests();

}  // namespace velk::keyslots
