/*
 * Opens an app's vault directory, or sets one up when no regular key-slot file lies there. Opening
 * parses the file, tries its keystore and key-file slots to recover the master key, and passes
 * that key to AppCredential to open the sealed seed. Creating draws a new master key, wraps it
 * into one slot that needs no user input, and then seals a new credential under the same key. The
 * AppVault entry points turn the typed errors into text.
 */
#include "velk/keyslots/app_vault.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read_whole.h"
#include "utf8_lossy.h"
#include "velk/keyslots/app_credential.h"
#include "velk/keyslots/key_file.h"
#include "velk/keyslots/keyslots_format.h"
#include "velk/keyslots/keystore.h"
#include "velk/keyslots/random.h"
#include "velk/keyslots/vault_dir.h"

namespace velk::keyslots {
namespace {

// stat() follows links, so a link to a regular file counts. A missing path or a failed stat gives
// false.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat() looks at the name itself, so a dangling link counts as existing although is_regular()
// says no.
bool exists_at_all(const std::filesystem::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

Result<std::vector<std::byte>, KeySlotError> read_vault_file(const std::filesystem::path& path) {
  auto data = detail::read_whole_file(path);
  if (!data) return err(KeySlotError::io(path, SystemError::from_errno(data.error())));
  return std::move(*data);
}

Result<std::shared_ptr<AppSecrets>, AppSecretsError> open_vault(const std::filesystem::path& dir,
                                                                 const std::filesystem::path& file,
                                                                 std::string_view app_name) {
  if (!is_regular(file)) return err(AppSecretsError::no_vault(file));
  auto bytes = read_vault_file(file);
  if (!bytes) return err(AppSecretsError(bytes.error()));
  auto slots = KeySlotFile::parse(*bytes);
  if (!slots) return err(AppSecretsError(slots.error()));
  // parse() sees only bytes, so the path is filled in here.
  slots->path = file;
  auto unlocked = unlock_silent(*slots);
  if (!unlocked) return err(AppSecretsError(unlocked.error()));
  // Empty means there was no keystore or key-file slot to try. The error lists the kinds of the
  // slots present; slots that were tried and failed have already returned above.
  if (!*unlocked) {
    std::vector<std::string> kinds;
    for (const Slot& s : slots->slots) kinds.emplace_back(slot_kind_name(s.kind));
    return err(AppSecretsError::locked(std::move(kinds)));
  }
  auto& [master, source] = **unlocked;
  return AppCredential::open(dir, std::move(*slots), std::move(master), app_name, source);
}

Result<std::shared_ptr<AppSecrets>, AppSecretsError> create_vault(
    const std::filesystem::path& dir, const std::filesystem::path& file,
    std::string_view app_name) {
  if (auto d = ensure_dir(dir); !d) return err(d.error());
  // open_or_create_in() has checked this already; the repeat catches a file that appeared in the
  // meantime.
  if (is_regular(file)) return err(AppSecretsError::vault_exists(file));
  // Something other than a regular file holds the name, such as a directory or a dangling link. It
  // is reported as EEXIST rather than replaced.
  if (exists_at_all(file)) {
    return err(AppSecretsError(
        KeySlotError::io(file, SystemError::custom(EEXIST, "key-slot file exists"))));
  }
  KeySlotFile slots;
  fill_random(slots.master_id);
  Key32 master = random_key();
  slots.path = file;
  auto source = default_silent_slot(slots, master.span(), dir, app_name);
  if (!source) return err(source.error());
  // Uses the same master key the slot has just wrapped. Should a vault be left with slots but no
  // credential file, AppCredential::open creates the credential on the next successful unlock.
  auto credential = AppCredential::create(dir, master.span(), app_name);
  if (!credential) return err(credential.error());
  return std::make_shared<AppSecrets>(dir, std::string(app_name), std::move(slots),
                                      std::move(master), std::move(*credential), *source);
}

}  // namespace

// Tries the slots in file order and stops at the first that yields the master key. There are three
// outcomes: a key with its source, an empty optional when no slot is of a silent kind, or the
// error of the last slot that failed. For example, a refused keystore slot followed by a working
// key-file slot gives the key with source KeyFile, and the first error is dropped.
Result<std::optional<std::pair<Key32, UnlockSource>>, KeySlotError> unlock_silent(
    const KeySlotFile& file) {
  std::optional<KeySlotError> last;
  for (const Slot& slot : file.slots) {
    const auto* ks = std::get_if<KeystoreSlot>(&slot.kind);
    const auto* fs = std::get_if<FileSlot>(&slot.kind);
    // Slots of other kinds are passed over without recording an error, so a file holding only
    // those ends as empty, not as failed.
    if (!ks && !fs) continue;
    if (ks) (void)keystore_available();  // the probe installs the default store
    auto kek = ks ? keystore_fetch_on_thread(ks->service, ks->account) : key_file_load(fs->path);
    UnlockSource source = ks ? UnlockSource::Keystore : UnlockSource::KeyFile;
    if (!kek) {
      last = kek.error();
      continue;
    }
    // Having a key is not enough: it must also unwrap this slot. If it does not, the next slot
    // still gets its turn.
    auto master = unwrap_slot(file, slot, kek->span());
    if (!master) {
      last = master.error();
      continue;
    }
    return std::optional(std::pair(std::move(*master), source));
  }
  if (last) return err(*last);
  return std::optional<std::pair<Key32, UnlockSource>>();
}

// Adds exactly one slot on success, keystore first and key file second, and returns which one it
// was.
Result<UnlockSource, AppSecretsError> default_silent_slot(KeySlotFile& file,
                                                          std::span<const std::byte, 32> master,
                                                          const std::filesystem::path& dir,
                                                          std::string_view app_name) {
  const char* switch_value = std::getenv("VELK_KEYSTORE");
  // Only the exact text "off" disables the keystore; "OFF", "0" or an empty value leave it
  // enabled.
  bool keystore_off = switch_value && std::string_view(switch_value) == "off";
  if (!keystore_off && keystore_available()) {
    // A refusal here is not fatal: it is logged and reported, and control goes on to the key file.
    auto added = add_keystore_slot(file, master, app_name);
    if (added) return UnlockSource::Keystore;
    std::fprintf(stderr, "[secrets] platform keystore unavailable (%s); falling back to key file\n",
                 added.error().message().c_str());
    report_keystore_refused(added.error());
  }
  std::filesystem::path key_path = dir / format::kKeyFileName;
  // From here on there is no further fallback, so a failure ends the creation of the vault.
  auto kek = key_file_create(key_path);
  if (!kek) return err(AppSecretsError(kek.error()));
  auto added = add_slot(file, master, FileSlot{detail::utf8_lossy(key_path.string())}, kek->span());
  if (!added) return err(AppSecretsError(added.error()));
  return UnlockSource::KeyFile;
}

Result<std::shared_ptr<AppSecrets>, AppSecretsError> open_or_create_in(
    const std::filesystem::path& dir, std::string_view app_name) {
  std::filesystem::path file = dir / format::kFileName;
  if (is_regular(file)) return open_vault(dir, file, app_name);
  return create_vault(dir, file, app_name);
}

Result<SharedAppSecrets, std::string> AppVault::unlock(const std::filesystem::path& dir,
                                                       std::string_view app_name) {
  auto secrets = open_or_create_in(dir, app_name);
  if (!secrets) {
    return err("app secrets for " + std::string(app_name) + ": " + secrets.error().message());
  }
  // The views need not end in a null byte, so each is printed with its length, which printf wants
  // as an int.
  std::fprintf(stderr, "[secrets] %.*s: app id %s unlocked via %.*s\n",
               static_cast<int>(app_name.size()), app_name.data(),
               (*secrets)->credential().short_app_id().c_str(),
               static_cast<int>(unlock_source_name((*secrets)->source()).size()),
               unlock_source_name((*secrets)->source()).data());
  return SharedAppSecrets(std::move(*secrets));
}

Result<CredentialChoice, std::string> AppVault::open_or_create(CredentialChoice choice,
                                                               std::string_view app_name) {
  // A choice that already carries a credential is returned unchanged, before a directory is looked
  // up or created.
  if (!std::holds_alternative<NoCredential>(choice)) return choice;
  auto dir = vault_dir(app_name);
  if (!dir) return err(std::string("no per-user data directory for the app vault"));
  auto secrets = open_or_create_in(*dir, app_name);
  if (!secrets) return err(dir->string() + ": " + secrets.error().message());
  return CredentialChoice(SharedAppSecrets(std::move(*secrets)));
}

}  // namespace velk::keyslots
