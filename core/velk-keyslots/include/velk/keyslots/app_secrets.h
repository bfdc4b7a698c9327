// AppSecrets: one app's unlocked vault, shared by reference counting between
// the parts of the application that use it. Immutable apart from the slot
// set, which is behind a lock for adding slots; every other field is read
// without a lock from any thread. The master key and the credential's seed
// are wiped when the last reference goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velk/keyslots/keyslot_file.h"
#include "velk/keyslots/secret_bytes.h"
#include "velk/keyslots/signing_key.h"

namespace velk::keyslots {

// How this run's master key was obtained.
enum class UnlockSource : uint8_t {
  Keystore = 0,    // "platform keystore"
  KeyFile = 1,     // "key file"
  UserSecret = 2,  // "user secret" (no silent unlock produces it)
};

std::string_view unlock_source_name(UnlockSource source);

class AppSecrets {
 public:
  AppSecrets(std::filesystem::path dir, std::string app_name, KeySlotFile slots, Key32 master,
             SigningKey credential, UnlockSource source)
      : dir_(std::move(dir)),
        app_name_(std::move(app_name)),
        slots_(std::move(slots)),
        master_(std::move(master)),
        credential_(std::move(credential)),
        source_(source) {}
  AppSecrets(const AppSecrets&) = delete;
  AppSecrets& operator=(const AppSecrets&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& app_name() const { return app_name_; }
  const Key32& master() const { return master_; }
  const SigningKey& credential() const { return credential_; }
  UnlockSource source() const { return source_; }

  // Runs `f(KeySlotFile&)` under the slot set's lock (to add a slot).
  template <typename F>
  auto with_slots(F&& f) const {
    std::lock_guard lock(slots_mutex_);
    return f(slots_);
  }

 private:
  const std::filesystem::path dir_;
  const std::string app_name_;
  mutable std::mutex slots_mutex_;
  mutable KeySlotFile slots_;  // guarded by slots_mutex_
  const Key32 master_;
  const SigningKey credential_;
  const UnlockSource source_;
};

using SharedAppSecrets = std::shared_ptr<const AppSecrets>;

}  // namespace velk::keyslots
