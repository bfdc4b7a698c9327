/*
 * Encodes the identity list into the bytes of the store file and decodes them again. The file is
 * one root map with a version and an array of identity maps, which in turn hold signer and host
 * maps. A map or array states its size before its contents, so each writer must count optional
 * entries under the same conditions by which it later writes them. The readers match entries by
 * key, so key order does not matter and unknown keys are passed over.
 */
#include "identity_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cbor_walk.h"
#include "velk/cbor/writer.h"
#include "velk/core/identity/identity_format.h"

namespace f = velk_identity_format;
using velk::cbor::Writer;
using velk_walk::Cursor;

namespace {

std::span<const uint8_t> span_of(const uint8_t* p, size_t n) { return {p, n}; }

void write_text(Writer& w, const char* key, const char* value) {
  w.text(key);
  w.text(value);
}

void write_signer(Writer& w, const velk_signer& s) {
  // The public key, the private key flag and the name are fixed; the private key itself is the
  // fourth entry.
  w.begin_map(s.has_private_key ? 4 : 3);
  w.text(f::kPubkeyKey);
  w.bytes(span_of(s.public_key, 32));
  if (s.has_private_key) {
    w.text(f::kPrivkeyKey);
    w.bytes(span_of(s.private_key, 64));
  }
  w.text(f::kHasPrivkeyKey);
  w.boolean(s.has_private_key != 0);
  write_text(w, f::kNameKey, s.name);
}

void write_host(Writer& w, const velk_host& h) {
  // Written for a managed host even when the transport is empty, because read_host takes the mere
  // presence of the key to mean lan_managed.
  const bool lan_key = h.lan_transport[0] || h.lan_managed;
  const bool earlier_key = !h.lan_earlier.empty();
  // The fixed four are host id, transports, role and last seen. A named, public host without LAN
  // data gives 4 + 1 + 1 = 6.
  w.begin_map(4 + (h.name[0] ? 1 : 0) + (h.is_public ? 1 : 0) + (lan_key ? 1 : 0) + (earlier_key ? 1 : 0));
  w.text(f::kHostIdKey);
  w.bytes(span_of(h.host_id, 32));
  if (h.name[0]) write_text(w, f::kNameKey, h.name);
  w.text(f::kTransportsKey);
  w.begin_array(h.transport_count);
  for (int i = 0; i < h.transport_count && i < kVelkMaxTransports; ++i) w.text(h.transports[i]);
  write_text(w, f::kRoleKey, h.role);
  w.text(f::kLastSeenKey);
  w.uint(h.last_seen);
  if (h.is_public) {
    w.text(f::kPublicKey);
    w.boolean(true);
  }
  if (lan_key) write_text(w, f::kLanTransportKey, h.lan_transport);
  if (earlier_key) {
    w.text(f::kLanEarlierKey);
    // One capped count serves both the array header and the loop, so they cannot disagree.
    const size_t count = std::min(h.lan_earlier.size(), kVelkMaxLanEarlier);
    w.begin_array(count);
    for (size_t i = 0; i < count; ++i) w.text(h.lan_earlier[i]);
  }
}

void write_identity(Writer& w, const velk_identity& id) {
  // Counts the entries written conditionally below. With contacts and a head hash but nothing else
  // optional, the map has 5 + 2 = 7 entries; a new optional field needs a term here too.
  int optional = (id.contacts.empty() ? 0 : 1) + (id.hosts.empty() ? 0 : 1) +
                 (id.genesis.empty() ? 0 : 1) + (id.head_hash_present ? 1 : 0) + (id.signer_entries.empty() ? 0 : 1);
  w.begin_map(5 + optional);
  w.text(f::kUidKey);
  w.bytes(span_of(id.uid, 32));
  write_text(w, f::kNameKey, id.name);
  w.text(f::kHasPrivkeyKey);
  w.boolean(id.has_private_key != 0);
  w.text(f::kNumSignersKey);
  w.int64(id.signer_count);
  w.text(f::kSignersKey);
  w.begin_array(id.signer_count);
  for (int i = 0; i < id.signer_count; ++i) write_signer(w, id.signers[i]);
  if (!id.contacts.empty()) {
    w.text(f::kContactsKey);
    w.begin_array(id.contacts.size());
    for (const velk_id32& c : id.contacts) w.bytes(c);
  }
  if (!id.hosts.empty()) {
    w.text(f::kHostsKey);
    w.begin_array(id.hosts.size());
    for (const velk_host& h : id.hosts) write_host(w, h);
  }
  if (!id.genesis.empty()) {
    w.text(f::kGenesisKey);
    w.bytes(id.genesis);
  }
  if (id.head_hash_present) {
    w.text(f::kHeadHashKey);
    w.bytes(span_of(id.head_hash, 32));
  }
  if (!id.signer_entries.empty()) {
    w.text(f::kSignerEntriesKey);
    w.bytes(id.signer_entries);
  }
}

// A missing entry, or a key of the wrong length, leaves that field as the caller set it up, so the
// signer has to be initialised before the call.
void read_signer(const Cursor& map, velk_signer& s) {
  velk_walk::for_each_entry(map, [&](std::string_view key, const Cursor& v) {
    if (key == f::kPubkeyKey) {
      velk_walk::bytes_exact(v, s.public_key, 32);
    } else if (key == f::kPrivkeyKey) {
      velk_walk::bytes_exact(v, s.private_key, 64);
    } else if (key == f::kHasPrivkeyKey) {
      if (auto b = velk_walk::boolean(v)) s.has_private_key = *b ? 1 : 0;
    } else if (key == f::kNameKey) {
      velk_walk::text_fitting(v, s.name, sizeof s.name);
    }
  });
}

void read_host(const Cursor& map, velk_host& h) {
  velk_walk::for_each_entry(map, [&](std::string_view key, const Cursor& v) {
    if (key == f::kHostIdKey) {
      velk_walk::bytes_exact(v, h.host_id, 32);
    } else if (key == f::kNameKey) {
      velk_walk::text_fitting(v, h.name, sizeof h.name);
    } else if (key == f::kRoleKey) {
      velk_walk::text_fitting(v, h.role, sizeof h.role);
    } else if (key == f::kLastSeenKey) {
      if (auto n = velk_walk::integer(v)) h.last_seen = static_cast<uint32_t>(*n);
    } else if (key == f::kPublicKey) {
      if (auto b = velk_walk::boolean(v)) h.is_public = *b ? 1 : 0;
    } else if (key == f::kLanTransportKey) {
      velk_walk::text_fitting(v, h.lan_transport, sizeof h.lan_transport);
      // Set by the key alone, even when its text is empty; this is the counterpart of lan_key in
      // write_host.
      h.lan_managed = 1;
    } else if (key == f::kLanEarlierKey) {
      // Starting afresh means that a repeated key replaces the earlier list instead of adding to
      // it.
      h.lan_earlier.clear();
      velk_walk::for_each_element(v, [&](const Cursor& t) {
        if (h.lan_earlier.size() >= kVelkMaxLanEarlier || !velk_walk::text(t)) return;
        char url[kVelkTransportSize];
        velk_walk::text_fitting(t, url, sizeof url);
        h.lan_earlier.emplace_back(url);
      });
    } else if (key == f::kTransportsKey) {
      h.transport_count = 0;
      velk_walk::for_each_element(v, [&](const Cursor& t) {
        if (h.transport_count >= kVelkMaxTransports || !velk_walk::text(t)) return;
        // A transport too long for its slot is left empty but still counted, so the ones after it
        // keep their positions.
        velk_walk::text_fitting(t, h.transports[h.transport_count], kVelkTransportSize);
        ++h.transport_count;
      });
    }
  });
}

// False when the record states an impossible signer count.
bool read_identity(const Cursor& map, velk_identity& id) {
  bool sane = true;
  int signer_maps = 0;
  velk_walk::for_each_entry(map, [&](std::string_view key, const Cursor& v) {
    if (key == f::kUidKey) {
      auto b = velk_walk::bytes(v);
      // The size test keeps the copy inside the 32-byte uid; a longer value is ignored.
      if (b && b->size() <= 32) std::memcpy(id.uid, b->data(), b->size());
    } else if (key == f::kNameKey) {
      velk_walk::text_fitting(v, id.name, sizeof id.name);
    } else if (key == f::kHasPrivkeyKey) {
      if (auto b = velk_walk::boolean(v)) id.has_private_key = *b ? 1 : 0;
    } else if (key == f::kNumSignersKey) {
      // The stored count indexes a fixed array of 16: never trust it.
      if (auto n = velk_walk::integer(v)) sane = sane && *n >= 0 && *n <= kVelkMaxSigners;
    } else if (key == f::kSignersKey) {
      // Restarts for a repeated signers key, so the last array decides the count.
      signer_maps = 0;
      velk_walk::for_each_element(v, [&](const Cursor& s) {
        if (signer_maps >= kVelkMaxSigners || !velk_walk::is(s, velk_walk::Major::Map)) return;
        // Clears what an earlier array may have left in this slot, since read_signer only sets the
        // fields it finds.
        id.signers[signer_maps] = velk_signer{};
        read_signer(s, id.signers[signer_maps++]);
      });
    } else if (key == f::kContactsKey) {
      id.contacts.clear();
      velk_walk::for_each_element(v, [&](const Cursor& c) {
        auto b = velk_walk::bytes(c);
        if (!b) return;
        velk_id32 contact{};
        // The contact starts as zeros and at most 32 bytes are copied: a 20-byte value ends in 12
        // zeros, and a 40-byte one loses its last 8.
        std::memcpy(contact.data(), b->data(), std::min<size_t>(b->size(), 32));
        id.contacts.push_back(contact);
      });
    } else if (key == f::kHostsKey) {
      id.hosts.clear();
      velk_walk::for_each_element(v, [&](const Cursor& h) {
        if (!velk_walk::is(h, velk_walk::Major::Map)) return;
        velk_host host;
        read_host(h, host);
        id.hosts.push_back(host);
      });
    } else if (key == f::kGenesisKey) {
      // Copied out, because the view points into the file bytes, which the loader frees when it
      // returns.
      if (auto b = velk_walk::bytes(v)) id.genesis.assign(b->begin(), b->end());
    } else if (key == f::kHeadHashKey) {
      // The flag follows the copy, so a hash of the wrong length counts as absent.
      id.head_hash_present = velk_walk::bytes_exact(v, id.head_hash, 32) ? 1 : 0;
    } else if (key == f::kSignerEntriesKey) {
      if (auto b = velk_walk::bytes(v)) id.signer_entries.assign(b->begin(), b->end());
    }
  });
  // The signers actually read decide the count, so a count that disagrees
  // with them can neither hide a signer nor point at an empty slot.
  id.signer_count = signer_maps;
  return sane;
}

}  // namespace

bool velk_identity_file_encode(const std::list<velk_identity>& records,
                               std::vector<uint8_t>& out) {
  // The writer fills a fixed span, so the buffer starts at the largest size allowed for the file
  // and is cut to the used length at the end.
  out.assign(f::kMaxFileSize, 0);
  Writer w{std::span<uint8_t>(out)};
  w.begin_map(2);
  w.text(f::kVersionKey);
  w.uint(f::kVersion);
  w.text(f::kIdentitiesKey);
  w.begin_array(records.size());
  for (const velk_identity& id : records) write_identity(w, id);
  // One check after all the writes covers the whole file; on overflow the caller gets an empty
  // buffer, not a truncated one.
  if (!w.ok()) {
    out.clear();
    return false;
  }
  out.resize(w.size());
  return true;
}

bool velk_identity_file_decode(const uint8_t* bytes, size_t length,
                               std::vector<velk_identity>& out, std::string& why) {
  out.clear();
  auto root = velk_walk::root(bytes, length);
  if (!root || !velk_walk::is(*root, velk_walk::Major::Map)) {
    why = "Invalid identity DB format";
    return false;
  }
  auto list = velk_walk::get(*root, f::kIdentitiesKey);
  // A file without an identity list is valid and holds no records.
  if (!list) return true;
  bool sane = true;
  velk_walk::for_each_element(*list, [&](const Cursor& m) {
    if (!velk_walk::is(m, velk_walk::Major::Map)) return;
    velk_identity id;
    // One impossible signer count, such as 17, refuses the whole file. The loader then moves it
    // aside, where skipping just this record would let the next save drop it for good.
    if (!read_identity(m, id)) sane = false;
    out.push_back(std::move(id));
  });
  if (!sane) {
    out.clear();
    why = "Invalid identity DB: signer count above 16";
    return false;
  }
  return true;
}
