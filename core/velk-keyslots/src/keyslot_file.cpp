/*
 * Reads and writes the CBOR key-slot file, which holds a master key wrapped once per slot. Parsing
 * walks nested maps through cursors, collects the fields and looks for missing ones after the
 * walk; the public parse() then turns a fault into a KeySlotError and checks the version. add_slot
 * wraps the master for a new slot and rewrites the file on disk, and unwrap_slot reverses the
 * wrapping. Both pass the bytes from slot_aad, so the header and the slot's kind have to encode
 * identically at wrapping and unwrapping.
 */
#include "velk/keyslots/keyslot_file.h"

#include <algorithm>
#include <optional>

#include "cbor_fields.h"
#include "durable_write.h"
#include "velk/cbor/writer.h"
#include "velk/keyslots/keyslots_format.h"
#include "velk/keyslots/random.h"
#include "velk/keyslots/wrap.h"

namespace velk::keyslots {
namespace {

using cbor::Writer;
using detail::Cursor;
using detail::Fault;

std::span<const uint8_t> as_u8_span(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

std::vector<std::byte> to_bytes(const std::vector<uint8_t>& v) {
  auto* p = reinterpret_cast<const std::byte*>(v.data());
  return {p, p + v.size()};
}

void text(Writer& w, std::string_view s) { w.text(s); }

void write_slot(Writer& w, const Slot& slot) {
  w.begin_map();  // indefinite: closed by the break byte
  text(w, format::kIdKey);
  w.uint(slot.id);
  encode_slot_kind(slot.kind, w);
  text(w, format::kNonceKey);
  w.bytes(as_u8_span(slot.nonce));
  text(w, format::kWrappedKey);
  w.bytes(as_u8_span(slot.wrapped));
  w.end();
}

// ---- reading ----

template <std::size_t N>
Result<void, Fault> fixed_bytes(const Cursor& at, std::array<std::byte, N>& out) {
  // The copy below relies on exact_size: std::copy has no bound of its own and would run past out
  // if b held more than N bytes.
  auto b = detail::read_bytes(at, {.allow_indefinite = false, .allow_int_array = false,
                                   .exact_size = N});
  if (!b) return err(b.error());
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

Result<Argon2Params, Fault> parse_params(const Cursor& at) {
  // Optionals tell an absent cost from one stored as 0, and let cost() notice a repeated key.
  std::optional<uint32_t> m, t, p;
  auto cost = [](std::optional<uint32_t>& field, std::string_view name,
                 const Cursor& v) -> Result<void, Fault> {
    if (field) return err(detail::duplicate_field(name));
    auto n = detail::read_u32(v);
    if (!n) return err(n.error());
    field = *n;
    return {};
  };
  auto r = detail::for_each_entry(at, [&](std::string_view key, const Cursor& v) -> Result<void, Fault> {
    if (key == format::kMCostKey) return cost(m, key, v);
    if (key == format::kTCostKey) return cost(t, key, v);
    if (key == format::kPCostKey) return cost(p, key, v);
    return {};
  });
  if (!r) return err(r.error());
  if (!m) return err(detail::missing_field(format::kMCostKey));
  if (!t) return err(detail::missing_field(format::kTCostKey));
  if (!p) return err(detail::missing_field(format::kPCostKey));
  return Argon2Params{*m, *t, *p};
}

std::string unknown_kind(std::string_view name) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < std::size(format::kKindNames); ++i) {
    if (i) expected += ", ";
    expected += '`' + std::string(format::kKindNames[i]) + '`';
  }
  return "unknown variant `" + std::string(name) + "`, expected " + expected;
}

// A kind field as found in a slot map. Its value is read only when the
// slot's kind has that field: the fields of other kinds are unknown entries
// of the map, and are skipped like any other.
struct KindField {
  std::optional<Cursor> at;
  bool twice = false;

  // The first cursor is kept and a repeat is just noted, because whether it is an error depends on
  // the kind: two path entries fail a file slot but do not matter in a recovery slot.
  void see(const Cursor& v) {
    if (at) twice = true;
    else at = v;
  }
  // The field's value cursor, or the missing / duplicate fault.
  Result<Cursor, Fault> need(std::string_view name) const {
    if (!at) return err(detail::missing_field(name));
    if (twice) return err(detail::duplicate_field(name));
    return *at;
  }
};

Result<std::string, Fault> text_field(const KindField& f, std::string_view name) {
  auto at = f.need(name);
  if (!at) return err(at.error());
  return detail::read_text(*at);
}

Result<Salt, Fault> salt_field(const KindField& f) {
  auto at = f.need(format::kSaltKey);
  if (!at) return err(at.error());
  Salt salt{};
  if (auto r = fixed_bytes(*at, salt); !r) return err(r.error());
  return salt;
}

// Compares against kKindNames by position, while slot_kind_name indexes it with the variant's
// index. Entry i therefore has to name alternative i of SlotKind, or a slot would be written as
// one kind and read back as another.
Result<SlotKind, Fault> parse_kind(std::string_view kind, const KindField& service,
                                   const KindField& account, const KindField& params,
                                   const KindField& salt, const KindField& path) {
  using namespace format;
  if (kind == kKindNames[0]) {
    auto s = text_field(service, kServiceKey);
    if (!s) return err(s.error());
    auto a = text_field(account, kAccountKey);
    if (!a) return err(a.error());
    return SlotKind(KeystoreSlot{std::move(*s), std::move(*a)});
  }
  if (kind == kKindNames[1]) {
    auto at = params.need(kParamsKey);
    if (!at) return err(at.error());
    auto p = parse_params(*at);
    if (!p) return err(p.error());
    auto s = salt_field(salt);
    if (!s) return err(s.error());
    return SlotKind(PassphraseSlot{*p, *s});
  }
  if (kind == kKindNames[2] || kind == kKindNames[4]) {
    auto s = salt_field(salt);
    if (!s) return err(s.error());
    if (kind == kKindNames[2]) return SlotKind(RecoverySlot{*s});
    return SlotKind(ExternalSlot{*s});
  }
  if (kind == kKindNames[3]) {
    auto p = text_field(path, kPathKey);
    if (!p) return err(p.error());
    return SlotKind(FileSlot{std::move(*p)});
  }
  return err(unknown_kind(kind));
}

// Map entries may come in any order, so a salt can stand before the kind that gives it meaning.
// The walk therefore just saves cursors for the kind-dependent fields, and parse_kind reads them
// afterwards. Id, kind, nonce and wrapped key belong to every slot and are read during the walk.
Result<Slot, Fault> parse_slot(const Cursor& at) {
  std::optional<uint32_t> id;
  std::optional<std::string> kind;
  KindField service, account, params, salt, path;
  std::optional<std::array<std::byte, 24>> nonce;
  std::optional<std::vector<std::byte>> wrapped;

  auto once = [](auto& field, std::string_view name) -> Result<void, Fault> {
    if (field) return err(detail::duplicate_field(name));
    return {};
  };
  auto r = detail::for_each_entry(at, [&](std::string_view key, const Cursor& v) -> Result<void, Fault> {
    using namespace format;
    if (key == kIdKey) {
      if (auto d = once(id, key); !d) return d;
      auto n = detail::read_u32(v);
      if (!n) return err(n.error());
      id = *n;
    } else if (key == kKindKey) {
      if (auto d = once(kind, key); !d) return d;
      auto s = detail::read_text(v);
      if (!s) return err(s.error());
      kind = std::move(*s);
    } else if (key == kServiceKey) {
      service.see(v);
    } else if (key == kAccountKey) {
      account.see(v);
    } else if (key == kParamsKey) {
      params.see(v);
    } else if (key == kSaltKey) {
      salt.see(v);
    } else if (key == kPathKey) {
      path.see(v);
    } else if (key == kNonceKey) {
      if (auto d = once(nonce, key); !d) return d;
      nonce.emplace();
      return fixed_bytes(v, *nonce);
    } else if (key == kWrappedKey) {
      if (auto d = once(wrapped, key); !d) return d;
      // No size is demanded here; unwrap_slot checks the length of the plain text after
      // unwrapping.
      auto b = detail::read_bytes(v, {.allow_indefinite = true});
      if (!b) return err(b.error());
      wrapped = std::move(*b);
    }
    return {};
  });
  if (!r) return err(r.error());

  using namespace format;
  if (!id) return err(detail::missing_field(kIdKey));
  if (!kind) return err(detail::missing_field(kKindKey));
  auto slot_kind = parse_kind(*kind, service, account, params, salt, path);
  if (!slot_kind) return err(slot_kind.error());
  if (!nonce) return err(detail::missing_field(kNonceKey));
  if (!wrapped) return err(detail::missing_field(kWrappedKey));
  Slot slot;
  slot.id = *id;
  slot.kind = std::move(*slot_kind);
  slot.nonce = *nonce;
  slot.wrapped = std::move(*wrapped);
  return slot;
}

Result<KeySlotFile, Fault> parse_file(std::span<const std::byte> bytes) {
  Cursor top(as_u8_span(bytes));
  if (bytes.empty()) {
    return err(detail::reader_fault({cbor::ReadError::Kind::Truncated, 0, ""}));
  }
  KeySlotFile file;
  // The members of file cannot show by their value that they were absent, so separate flags record
  // it. An empty slots array is thus accepted, while a missing one is a fault.
  bool seen_version = false, seen_master_id = false, seen_slots = false;
  auto r = detail::for_each_entry(top, [&](std::string_view key, const Cursor& v) -> Result<void, Fault> {
    if (key == format::kVersionKey) {
      if (auto d = detail::first_time(seen_version, key); !d) return d;
      auto n = detail::read_u32(v);
      if (!n) return err(n.error());
      file.version = *n;
    } else if (key == format::kMasterIdKey) {
      if (auto d = detail::first_time(seen_master_id, key); !d) return d;
      return fixed_bytes(v, file.master_id);
    } else if (key == format::kSlotsKey) {
      if (auto d = detail::first_time(seen_slots, key); !d) return d;
      return detail::for_each_element(v, [&](const Cursor& e) -> Result<void, Fault> {
        auto slot = parse_slot(e);
        if (!slot) return err(slot.error());
        file.slots.push_back(std::move(*slot));
        return {};
      });
    }
    return {};
  });
  if (!r) return err(r.error());
  if (!seen_version) return err(detail::missing_field(format::kVersionKey));
  if (!seen_master_id) return err(detail::missing_field(format::kMasterIdKey));
  if (!seen_slots) return err(detail::missing_field(format::kSlotsKey));
  return file;
}

}  // namespace

std::string_view slot_kind_name(const SlotKind& kind) { return format::kKindNames[kind.index()]; }

// Shared by write_slot and slot_aad, so a change to the names, order or number of fields alters
// the file layout and the associated data together. Slots wrapped before such a change would then
// no longer unwrap.
void encode_slot_kind(const SlotKind& kind, Writer& w) {
  using namespace format;
  text(w, kKindKey);
  text(w, slot_kind_name(kind));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, KeystoreSlot>) {
          text(w, kServiceKey);
          text(w, k.service);
          text(w, kAccountKey);
          text(w, k.account);
        } else if constexpr (std::is_same_v<K, PassphraseSlot>) {
          text(w, kParamsKey);
          w.begin_map(3);
          text(w, kMCostKey);
          w.uint(k.params.m_cost);
          text(w, kTCostKey);
          w.uint(k.params.t_cost);
          text(w, kPCostKey);
          w.uint(k.params.p_cost);
          text(w, kSaltKey);
          w.bytes(as_u8_span(k.salt));
        } else if constexpr (std::is_same_v<K, FileSlot>) {
          text(w, kPathKey);
          text(w, k.path);
        } else {  // RecoverySlot, ExternalSlot
          text(w, kSaltKey);
          w.bytes(as_u8_span(k.salt));
        }
      },
      kind);
}

// The map and the array carry their counts, so neither gets an end(). path is left out, as it says
// where the file lives and is not part of its content.
std::vector<std::byte> KeySlotFile::encode() const {
  std::vector<uint8_t> out;
  Writer w(out);
  w.begin_map(3);
  text(w, format::kVersionKey);
  w.uint(version);
  text(w, format::kMasterIdKey);
  w.bytes(as_u8_span(master_id));
  text(w, format::kSlotsKey);
  w.begin_array(slots.size());
  for (const Slot& s : slots) write_slot(w, s);
  return to_bytes(out);
}

// Binds a wrapped master to its place: format version, master id, slot id and the kind's own
// fields, such as the salt or the Argon2 costs. These bytes are not stored but rebuilt for
// wrapping and unwrapping, so both sides need the same values. The nonce is passed to the wrapping
// separately.
std::vector<std::byte> slot_aad(const KeySlotFile& file, uint32_t slot_id, const SlotKind& kind) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.begin_map();
  text(w, format::kVersionKey);
  w.uint(file.version);
  text(w, format::kMasterIdKey);
  w.bytes(as_u8_span(file.master_id));
  text(w, format::kSlotIdKey);
  w.uint(slot_id);
  encode_slot_kind(kind, w);
  w.end();
  return to_bytes(out);
}

Result<KeySlotFile, KeySlotError> KeySlotFile::parse(std::span<const std::byte> bytes) {
  auto file = parse_file(bytes);
  if (!file) return err(KeySlotError::invalid(file.error()));
  // The version is checked after the whole parse, so a file of another version whose fields do not
  // fit either is reported as invalid, not as unsupported.
  if (file->version != format::kVersion) {
    return err(KeySlotError::unsupported_version(file->version));
  }
  return std::move(*file);
}

// The caller has to set file.path first, since parse() does not fill it in and the slot set is
// written there.
Result<uint32_t, KeySlotError> add_slot(KeySlotFile& file, std::span<const std::byte, 32> master,
                                        SlotKind kind, std::span<const std::byte, 32> kek) {
  // Counts on from the highest id, so gaps are not filled: ids 1 and 3 give 4. An empty set gives
  // 1.
  uint32_t max_id = 0;
  for (const Slot& s : file.slots) max_id = std::max(max_id, s.id);
  // Ids are never reused or renumbered; a set that holds the largest id
  // takes no more slots.
  if (max_id == UINT32_MAX) return err(KeySlotError::invalid("no free slot id"));

  Slot slot;
  slot.id = max_id + 1;
  fill_random(slot.nonce);
  // Nonce and id have to be set by now because both feed the wrapping, and kind is moved into the
  // slot afterwards because slot_aad still reads it.
  slot.wrapped = wrap_master(kek, slot.nonce, master, slot_aad(file, slot.id, kind));
  slot.kind = std::move(kind);
  file.slots.push_back(std::move(slot));

  // The temporary file sits in the target's directory, so the rename in durable_replace stays
  // within one file system.
  std::filesystem::path tmp = file.path;
  tmp += ".tmp";  // keyslots.cbor -> keyslots.cbor.tmp
  // Encodes the whole set, so the new slot has to be in file.slots before this point.
  if (auto f = detail::durable_replace(file.path, tmp, file.encode())) {
    return err(KeySlotError::io(f->path, f->error));
  }
  return file.slots.back().id;
}

Result<Key32, KeySlotError> unwrap_slot(const KeySlotFile& file, const Slot& slot,
                                        std::span<const std::byte, 32> kek) {
  std::vector<std::byte> plain;
  // A false result does not tell a wrong key from altered slot data, hence one error for both.
  if (!unwrap(kek, slot.nonce, slot.wrapped, slot_aad(file, slot.id, slot.kind), plain)) {
    return err(KeySlotError::wrong_secret());
  }
  // The fixed-size span below takes 32 bytes whatever the vector holds, so the length has to be
  // settled first.
  if (plain.size() != format::kMasterKeySize) {
    wipe(plain);
    return err(KeySlotError::invalid("wrapped master has wrong length"));
  }
  // The span points into plain, so the key is built before the wipe clears that buffer.
  Key32 master(std::span<const std::byte, 32>(plain.data(), 32));
  wipe(plain);
  return master;
}

}  // namespace velk::keyslots
