/*
 * Keeps the app's Ed25519 seed on disk as a three-field CBOR record, sealed under the vault's
 * master key and tied to the app name. Creating generates a key pair, seals the seed and writes
 * the record. Opening reads the record, opens the seed, derives the public key from it and
 * compares that with the stored one before an AppSecrets is built. When the file is missing,
 * opening creates the credential; a malformed record, or one that does not open, is returned as an
 * error and left in place.
 */
#include "velk/keyslots/app_credential.h"

#include <cerrno>

#include "cbor_fields.h"
#include "read_whole.h"
#include "velk/cbor/writer.h"
#include "velk/keyslots/atomic_write.h"
#include "velk/keyslots/credential_format.h"
#include "velk/keyslots/random.h"
#include "velk/keyslots/sealed.h"
#include "velk/keyslots/sealed_format.h"

namespace velk::keyslots {
namespace {

namespace fmt_ = credential_format;
using detail::Cursor;
using detail::Fault;

// The span borrows the characters of `s`, so the string must outlive its use.
std::span<const std::byte> name_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

std::filesystem::path file_in(const std::filesystem::path& dir) { return dir / fmt_::kFileName; }

// Whole file, or nothing when it does not exist.
Result<std::optional<std::vector<std::byte>>, AppSecretsError> read_whole(
    const std::filesystem::path& path) {
  auto data = detail::read_whole_file(path);
  if (!data) {
    // ENOENT alone counts as "no credential yet". Another failure, such as EACCES, must stay an
    // error, because open() answers an absent file by creating a new identity.
    if (data.error() == ENOENT) return std::optional<std::vector<std::byte>>();
    return err(AppSecretsError::io(path, SystemError::from_errno(data.error())));
  }
  return std::optional<std::vector<std::byte>>(std::move(*data));
}

Result<AppCredential, Fault> parse_record(std::span<const std::byte> bytes) {
  if (bytes.empty()) return err(detail::reader_fault({cbor::ReadError::Kind::Truncated, 0, ""}));
  AppCredential c;
  bool seen_version = false, seen_pubkey = false, seen_seed = false;
  // Both byte fields may come chunked or as an array of integers; encode() writes them as plain
  // byte strings.
  const detail::BytesRules any_bytes{.allow_indefinite = true, .allow_int_array = true};
  auto r = detail::for_each_entry(Cursor(u8(bytes)), [&](std::string_view key, const Cursor& v)
                                                         -> Result<void, Fault> {
    // A key that matches neither branch falls through to success, and for_each_entry skips its
    // value, so extra fields do no harm.
    if (key == fmt_::kVersionKey) {
      if (auto d = detail::first_time(seen_version, key); !d) return d;
      auto n = detail::read_u32(v);
      if (!n) return err(n.error());
      c.version = *n;
    } else if (key == fmt_::kPubkeyKey || key == fmt_::kSealedSeedKey) {
      bool& seen = key == fmt_::kPubkeyKey ? seen_pubkey : seen_seed;
      if (auto d = detail::first_time(seen, key); !d) return d;
      auto b = detail::read_bytes(v, any_bytes);
      if (!b) return err(b.error());
      (key == fmt_::kPubkeyKey ? c.pubkey : c.sealed_seed) = std::move(*b);
    }
    return {};
  });
  if (!r) return err(r.error());
  // The checks run in a fixed order, so a record lacking several fields reports the first of them:
  // version, then public key, then sealed seed.
  if (!seen_version) return err(detail::missing_field(fmt_::kVersionKey));
  if (!seen_pubkey) return err(detail::missing_field(fmt_::kPubkeyKey));
  if (!seen_seed) return err(detail::missing_field(fmt_::kSealedSeedKey));
  return c;
}

}  // namespace

std::vector<std::byte> AppCredential::encode() const {
  std::vector<uint8_t> out;
  cbor::Writer w(out);
  // The count must equal the number of key/value pairs written below; a new field has to raise it.
  w.begin_map(3);
  w.text(fmt_::kVersionKey);
  w.uint(version);
  w.text(fmt_::kPubkeyKey);
  w.bytes(u8(pubkey));
  w.text(fmt_::kSealedSeedKey);
  w.bytes(u8(sealed_seed));
  auto* p = reinterpret_cast<const std::byte*>(out.data());
  return {p, p + out.size()};
}

Result<AppCredential, AppSecretsError> AppCredential::parse(std::span<const std::byte> bytes) {
  auto c = parse_record(bytes);
  if (!c) return err(AppSecretsError::invalid_credential(c.error()));
  // The version is compared after all fields were read, so a record of another version that also
  // lacks a field reports the missing field instead.
  if (c->version != fmt_::kVersion) {
    return err(AppSecretsError::invalid_credential("unsupported version " +
                                                   std::to_string(c->version)));
  }
  return std::move(*c);
}

Result<SigningKey, AppSecretsError> AppCredential::create(const std::filesystem::path& dir,
                                                          std::span<const std::byte, 32> master,
                                                          std::string_view app_name) {
  SigningKey key = SigningKey::generate();
  AppCredential c;
  c.pubkey.assign(key.public_key.begin(), key.public_key.end());
  // open() must pass the same label and app name, or the seed will not open. The 32-byte seed
  // becomes a 72-byte blob: 24 nonce, 32 ciphertext, 16 tag.
  c.sealed_seed = seal(master, kLabelAppCredential, name_bytes(app_name), key.seed.span());
  // The key pair is handed out only once its record is written; after a failed write it is
  // dropped, so no caller uses an identity that could not be reopened.
  if (auto w = atomic_write(file_in(dir), c.encode()); !w) return err(w.error());
  return key;
}

Result<std::optional<AppCredential>, AppSecretsError> AppCredential::decode(
    const std::filesystem::path& dir) {
  auto bytes = read_whole(file_in(dir));
  if (!bytes) return err(bytes.error());
  if (!*bytes) return std::optional<AppCredential>();
  auto c = parse(**bytes);
  if (!c) return err(c.error());
  return std::optional<AppCredential>(std::move(*c));
}

Result<std::shared_ptr<AppSecrets>, AppSecretsError> AppCredential::open(
    const std::filesystem::path& dir, KeySlotFile slots, Key32 master, std::string_view app_name,
    UnlockSource source) {
  // `master` is a Key32: every road out of here wipes it unless it moves
  // into the AppSecrets.
  auto decoded = decode(dir);
  if (!decoded) return err(decoded.error());
  std::optional<SigningKey> key;
  if (!*decoded) {
    auto created = create(dir, master.span(), app_name);
    if (!created) return err(created.error());
    key = std::move(*created);
  } else {
    const AppCredential& c = **decoded;
    auto seed = open_sealed(master.span(), kLabelAppCredential, name_bytes(app_name),
                            c.sealed_seed);
    if (!seed) {
      // A failed tag check cannot tell another app name from another master key or altered bytes;
      // it is reported as a credential not sealed for this app.
      if (seed.error().kind() == KeySlotError::Kind::WrongSecret) {
        return err(AppSecretsError::not_sealed_for_app(file_in(dir), std::string(app_name)));
      }
      return err(AppSecretsError(seed.error()));
    }
    // Must come before first<32>(), which requires at least 32 bytes.
    if (seed->size() != Key32::kSize) {
      return err(AppSecretsError::invalid_credential("seed is not 32 bytes"));
    }
    SigningKey opened = SigningKey::from_seed(Key32(seed->span().first<32>()));
    // The sizes are compared first because this form of std::equal reads as many bytes from the
    // second range as the first one has.
    if (c.pubkey.size() != opened.public_key.size() ||
        !std::equal(c.pubkey.begin(), c.pubkey.end(), opened.public_key.begin())) {
      return err(AppSecretsError::invalid_credential("public key does not match sealed seed"));
    }
    key = std::move(opened);
  }
  // `master` is moved only here, after its last use for sealing or opening.
  return std::make_shared<AppSecrets>(dir, std::string(app_name), std::move(slots),
                                      std::move(master), std::move(*key), source);
}

}  // namespace velk::keyslots
