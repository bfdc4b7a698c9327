/*
 * Keeps 32-byte keys in the platform's secret store and tells whether that store can be reached.
 * The availability check probes once: the factory opens a store, which becomes the shared default,
 * and the outcome is remembered. Entry, store and read calls work on that default and fail with
 * NoDefaultStore until it is set. Probe, store and fetch each run on a helper thread that the
 * caller joins, with the watch told before and after the wait. Adding a keystore slot puts a new
 * random key in the store first and only then writes the slot that names it.
 */
#include "velk/keyslots/keystore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "velk/keyslots/random.h"

namespace velk::keyslots {
namespace {

// Process-wide keystore state: the probe's result and the default store.
struct KeystoreState {
  std::mutex probe_mutex;  // held while the probe runs: later callers wait
  // Empty until the first probe ends, then its outcome, failure included. Guarded by probe_mutex.
  std::optional<bool> available;
  // Guards default_store and factory. The probe takes it while probe_mutex is held by the waiting
  // caller, so code holding store_mutex must not go on to ask for probe_mutex.
  std::mutex store_mutex;
  std::shared_ptr<SecretStore> default_store;
  SecretStoreFactory factory = open_secret_service_store;
  // Guards watch alone. Callbacks run on a copy with this mutex released, so a callback may itself
  // replace the watch.
  std::mutex watch_mutex;
  KeystoreWatch watch;
};

KeystoreState& state() {
  static KeystoreState s;
  return s;
}

// Hands out a shared reference, so a store replaced or reset meanwhile lives on until the call
// using it ends.
std::shared_ptr<SecretStore> default_store() {
  std::lock_guard lock(state().store_mutex);
  return state().default_store;
}

KeystoreWatch current_watch() {
  std::lock_guard lock(state().watch_mutex);
  return state().watch;
}

// Runs `call` on a new thread and joins it at once. An exception escaping
// the call is the "panicked" failure; a thread that cannot start stops the
// caller.
template <typename T>
Result<T, KeySlotError> run_on_thread(const std::function<Result<T, KeySlotError>()>& call) {
  // Written by the helper and read after join, which orders the two accesses, so no lock is
  // needed.
  std::optional<Result<T, KeySlotError>> result;
  // One copy serves both notifications: the watch that heard waiting(true) also hears
  // waiting(false), even if another is installed in between.
  const KeystoreWatch watch = current_watch();
  if (watch.waiting) watch.waiting(true);
  try {
    std::thread helper([&] {
      try {
        result.emplace(call());
      } catch (...) {
        result.reset();
      }
    });
    helper.join();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
  if (watch.waiting) watch.waiting(false);
  if (!result) return err(KeySlotError::invalid("platform keystore call panicked"));
  return std::move(*result);
}

struct Unit {};

// Makes a random key, saves it under the entry and returns it only once the store has accepted it,
// so a caller never wraps anything with a key that was not saved.
Result<Key32, KeySlotError> keystore_store_key(std::string_view service, std::string_view account) {
  Key32 kek;
  if (int e = try_fill_random(kek.span()); e != 0) {
    // Ends the helper thread's call; the caller sees "panicked".
    throw std::runtime_error(std::string("OS randomness: ") + std::strerror(e));
  }
  auto entry = keystore_entry(service, account);
  if (!entry) return err(entry.error());
  auto store = default_store();
  if (!store) return err(KeySlotError::keystore({KeystoreError::Kind::NoDefaultStore, "", ""}));
  if (auto r = store->set_secret(*entry, kek.span()); !r) {
    return err(KeySlotError::keystore(r.error()));  // kek is wiped on return
  }
  return kek;
}

Result<Key32, KeySlotError> keystore_read_key(std::string_view service, std::string_view account) {
  auto entry = keystore_entry(service, account);
  if (!entry) return err(entry.error());
  auto store = default_store();
  if (!store) return err(KeySlotError::keystore({KeystoreError::Kind::NoDefaultStore, "", ""}));
  auto secret = store->get_secret(*entry);
  if (!secret) return err(KeySlotError::keystore(secret.error()));
  // The fixed-size span below requires exactly 32 bytes, so an entry of another length must be
  // turned away first.
  if (secret->size() != Key32::kSize) {
    return err(KeySlotError::invalid("keystore entry is not a 32-byte key"));
  }
  return Key32(std::span<const std::byte, 32>(secret->span().data(), 32));
}

}  // namespace

// Takes effect at the next keystore_set_default; a default store already in place stays.
void set_secret_store_factory(SecretStoreFactory factory) {
  std::lock_guard lock(state().store_mutex);
  state().factory = std::move(factory);
}

void set_keystore_watch(KeystoreWatch watch) {
  std::lock_guard lock(state().watch_mutex);
  state().watch = std::move(watch);
}

void report_keystore_refused(const KeySlotError& refusal) {
  const KeystoreWatch watch = current_watch();
  if (watch.refused) watch.refused(refusal);
}

void reset_keystore_for_tests() {
  // Locks both mutexes together without risk of deadlock, and waits for a running probe, which
  // would otherwise store its result after the reset.
  std::scoped_lock lock(state().probe_mutex, state().store_mutex);
  state().available.reset();
  state().default_store.reset();
}

Result<void, KeySlotError> keystore_set_default() {
  SecretStoreFactory factory;
  {
    // The factory is copied out and called with the lock released, since opening a store can block
    // and default_store() must not wait for it. If it fails, the earlier default stays.
    std::lock_guard lock(state().store_mutex);
    factory = state().factory;
  }
  auto store = factory();
  if (!store) return err(KeySlotError::keystore(store.error()));
  std::lock_guard lock(state().store_mutex);
  state().default_store = std::move(*store);
  return {};
}

Result<void, KeySlotError> keystore_probe() {
  auto r = run_on_thread<Unit>([]() -> Result<Unit, KeySlotError> {
    if (auto s = keystore_set_default(); !s) return err(s.error());
    return Unit{};
  });
  if (!r) return err(r.error());
  return {};
}

// The first caller probes while holding probe_mutex; others wait and then read the same answer. A
// failure is remembered too, so a keystore that appears later goes unnoticed until the result is
// reset. The waiting callback runs under this lock and must not call back in here.
bool keystore_available() {
  std::lock_guard lock(state().probe_mutex);
  if (!state().available) {
    auto probe = keystore_probe();
    if (!probe) {
      std::fprintf(stderr, "[secrets] no platform keystore: %s\n", probe.error().message().c_str());
    }
    state().available = probe.ok();
  }
  return *state().available;
}

// Turns the 16 bytes into 32 lowercase hex digits after the prefix, 41 characters in all; a byte
// 0x4D becomes "4d". Stored entries are found again by this name, so its form must stay stable.
std::string keystore_entry_name(std::span<const std::byte, 16> master_id) {
  static const char* digits = "0123456789abcdef";
  std::string name = "keyslots/";
  for (std::byte b : master_id) {
    name += digits[std::to_integer<unsigned>(b) >> 4];
    name += digits[std::to_integer<unsigned>(b) & 15];
  }
  return name;
}

Result<KeystoreEntry, KeySlotError> keystore_entry(std::string_view service,
                                                   std::string_view account) {
  auto store = default_store();
  if (!store) return err(KeySlotError::keystore({KeystoreError::Kind::NoDefaultStore, "", ""}));
  // Asks for a readable label first, such as "Velk keys" for service "Velk". A store that rejects
  // it as Invalid or NotSupportedByStore is asked again without one; other errors go straight
  // back.
  auto entry = store->entry(service, account, std::string(service) + " keys");
  if (entry) return std::move(*entry);
  auto kind = entry.error().kind;
  if (kind != KeystoreError::Kind::Invalid && kind != KeystoreError::Kind::NotSupportedByStore) {
    return err(KeySlotError::keystore(entry.error()));
  }
  auto bare = store->entry(service, account, std::nullopt);
  if (!bare) return err(KeySlotError::keystore(bare.error()));
  return std::move(*bare);
}

Result<Key32, KeySlotError> keystore_store_on_thread(std::string_view service,
                                                     std::string_view account) {
  return run_on_thread<Key32>([&] { return keystore_store_key(service, account); });
}

Result<Key32, KeySlotError> keystore_fetch_on_thread(std::string_view service,
                                                     std::string_view account) {
  return run_on_thread<Key32>([&] { return keystore_read_key(service, account); });
}

Result<uint32_t, KeySlotError> add_keystore_slot(KeySlotFile& file,
                                                 std::span<const std::byte, 32> master,
                                                 std::string_view app_name) {
  std::string account = keystore_entry_name(file.master_id);
  // The keystore comes first: if it refuses, the error returns with the file unchanged.
  auto kek = keystore_store_on_thread(app_name, account);
  if (!kek) return err(kek.error());
  return add_slot(file, master, KeystoreSlot{std::string(app_name), account}, kek->span());
}

}  // namespace velk::keyslots
