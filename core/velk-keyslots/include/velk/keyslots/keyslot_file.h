// The key slot set of a vault (keyslots.cbor): the master key wrapped once per
// slot under the slot's key-encryption key (KEK), with associated data that
// binds each wrapped key to its file, slot id and kind fields.
//
// A KeySlotFile holds no key material; it is built and changed on one thread
// at a time (add_slot needs exclusive access).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/keyslots/errors.h"
#include "velk/keyslots/secret_bytes.h"

namespace velk::cbor {
class Writer;
}

namespace velk::keyslots {

struct Argon2Params {
  uint32_t m_cost = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;
  bool operator==(const Argon2Params&) const = default;
};

using Salt = std::array<std::byte, 16>;

// KEK from the platform keystore item (service, account).
struct KeystoreSlot {
  std::string service;
  std::string account;
  bool operator==(const KeystoreSlot&) const = default;
};
// The following three kinds are carried but never created or unlocked here.
struct PassphraseSlot {
  Argon2Params params;
  Salt salt{};
  bool operator==(const PassphraseSlot&) const = default;
};
struct RecoverySlot {
  Salt salt{};
  bool operator==(const RecoverySlot&) const = default;
};
// KEK is the 32 bytes of the key file at `path`.
struct FileSlot {
  std::string path;
  bool operator==(const FileSlot&) const = default;
};
struct ExternalSlot {
  Salt salt{};
  bool operator==(const ExternalSlot&) const = default;
};

// In the order of the kinds (the index is the kind's position).
using SlotKind = std::variant<KeystoreSlot, PassphraseSlot, RecoverySlot, FileSlot, ExternalSlot>;

// "keystore", "passphrase", "recovery", "file" or "external".
std::string_view slot_kind_name(const SlotKind& kind);

struct Slot {
  uint32_t id = 0;
  SlotKind kind;
  std::array<std::byte, 24> nonce{};
  std::vector<std::byte> wrapped;  // 48 bytes in every slot written here
  bool operator==(const Slot&) const = default;
};

struct KeySlotFile {
  uint32_t version = 1;
  std::array<std::byte, 16> master_id{};
  std::vector<Slot> slots;     // file order; new slots are appended
  std::filesystem::path path;  // keyslots.cbor of the vault; not encoded

  // Lenient reader: tags skipped, maps of either length, keys in any order,
  // unknown keys skipped, bytes after the top map ignored. Decoding faults
  // give KeySlotError::Invalid with the codec's detail; a version other than
  // 1 gives KeySlotError::UnsupportedVersion. `path` is left empty.
  static Result<KeySlotFile, KeySlotError> parse(std::span<const std::byte> bytes);

  // The exact file bytes (definite top map, indefinite slot maps).
  std::vector<std::byte> encode() const;
};

// Appends "kind" and the kind's fields to an open map being written.
void encode_slot_kind(const SlotKind& kind, cbor::Writer& w);

// Associated data of slot `slot_id` with `kind` in `file`.
std::vector<std::byte> slot_aad(const KeySlotFile& file, uint32_t slot_id, const SlotKind& kind);

// Wraps `master` under `kek` in a new slot (id above every present id, fresh
// nonce), appends it and rewrites the file through keyslots.cbor.tmp. The
// slot stays in memory even when writing fails. Returns the new id.
Result<uint32_t, KeySlotError> add_slot(KeySlotFile& file, std::span<const std::byte, 32> master,
                                        SlotKind kind, std::span<const std::byte, 32> kek);

// The master key of `slot`, or WrongSecret (tag fails: wrong KEK or a changed
// file) or Invalid "wrapped master has wrong length".
Result<Key32, KeySlotError> unwrap_slot(const KeySlotFile& file, const Slot& slot,
                                        std::span<const std::byte, 32> kek);

}  // namespace velk::keyslots
