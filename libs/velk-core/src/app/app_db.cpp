// "velk_apps.db": the stored app records as one CBOR document,
// {apps: [{wsid, name, admin, denied, protocols, identities,
// contactSettings?, pins?}, ...]}, every container indefinite-length.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cbor_read.h"
#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/core_files.h"
#include "velk/core/identity/store_files.h"
#include "velk/core/platform.h"

namespace {

// Adds up a generous upper limit so that velk_app_db_save can allocate once before encoding. One
// record with two identities, one pin and one settings entry of three contacts gives 64 + 256 + 80
// + 160 + 96 + 120 = 776 bytes. A 32-byte string takes 34 bytes in CBOR, so 40 leaves slack. A
// field added to encode_record must fit these allowances or raise them, since a buffer that is too
// small makes the save fail.
size_t encoding_bound() {
  size_t size = 64;
  for (const auto& r : velk_app_perms()) {
    size += 256 + r->identity_count * 40 + r->pins.size() * 160;
    for (const velk_contact_settings& s : r->contact_settings) size += 96 + s.contact_count * 40;
  }
  return size;
}

// The keys written here are the ones decode_record looks up, so the two must change together.
// Contact settings and pins are left out when empty, while protocols and identities are written
// even as empty arrays.
void encode_record(velk_cbor_writer* w, const velk_app_perm& r) {
  velk_cbor_open_map_item(w);
  velk_cbor_append_bytes(w, "wsid", r.wsid, 32);
  velk_cbor_append_string(w, "name", r.name);
  velk_cbor_append_bool(w, "admin", r.admin);
  velk_cbor_append_bool(w, "denied", r.denied);
  velk_cbor_open_array(w, "protocols");
  for (int i = 0; i < r.protocol_count; ++i) velk_cbor_append_text_item(w, r.protocols[i]);
  velk_cbor_close_array(w);
  velk_cbor_open_array(w, "identities");
  for (int i = 0; i < r.identity_count; ++i) velk_cbor_append_bytes_item(w, r.identities[i], 32);
  velk_cbor_close_array(w);
  if (!r.contact_settings.empty()) {
    velk_cbor_open_array(w, "contactSettings");
    for (const velk_contact_settings& s : r.contact_settings) {
      velk_cbor_open_map_item(w);
      velk_cbor_append_bytes(w, "uid", s.uid, 32);
      velk_cbor_append_int(w, "mode", s.mode);
      // A list left out here reads back as zero contacts, because for_each_in does nothing for a
      // missing key.
      if (s.contact_count > 0) {
        velk_cbor_open_array(w, "contacts");
        for (int i = 0; i < s.contact_count; ++i) velk_cbor_append_bytes_item(w, s.contacts[i], 32);
        velk_cbor_close_array(w);
      }
      velk_cbor_close_map(w);
    }
    velk_cbor_close_array(w);
  }
  if (!r.pins.empty()) {
    velk_cbor_open_array(w, "pins");
    for (const velk_pin& p : r.pins) {
      velk_cbor_open_map_item(w);
      velk_cbor_append_bytes(w, "luid", p.luid, 32);
      velk_cbor_append_bytes(w, "ruid", p.ruid, 32);
      velk_cbor_append_bytes(w, "rhid", p.rhid, 32);
      velk_cbor_append_int(w, "policy", p.policy);
      velk_cbor_append_int(w, "priority", p.priority);
      velk_cbor_close_map(w);
    }
    velk_cbor_close_array(w);
  }
  velk_cbor_close_map(w);
}

// Calls f(element) for each element of the array stored under key in map.
template <typename F>
void for_each_in(const velk_cbor_value* map, const char* key, F f) {
  // A missing key or a value that is not an array counts as an empty list, so decode_record needs
  // no checks of its own for optional lists.
  velk_cbor_value list, it;
  if (velk_cbor_map_get(map, key, &list) != 0 || velk_cbor_type(&list) != VELK_CBOR_TYPE_ARRAY ||
      velk_cbor_enter_array(&list, &it) != 0) {
    return;
  }
  while (!velk_cbor_at_end(&it)) {
    f(&it);
    if (velk_cbor_next(&it) != 0) return;
  }
}

// Gives 0 when the key is missing or holds no integer, so a caller cannot tell that from a stored
// 0. Range checks are left to the caller.
int read_int(const velk_cbor_value* map, const char* key) {
  velk_cbor_value v;
  int32_t n = 0;
  if (velk_cbor_map_get(map, key, &v) == 0 && velk_cbor_type(&v) == VELK_CBOR_TYPE_INTEGER) {
    velk_cbor_get_int(&v, &n);
  }
  return n;
}

void read_bytes32(const velk_cbor_value* map, const char* key, uint8_t out[32]) {
  velk_cbor_value v;
  if (velk_cbor_map_get(map, key, &v) == 0) velk_app_read::bytes_exact(&v, out, 32);
}

void decode_record(velk_core* core, const velk_cbor_value* map) {
  uint8_t wsid[32];
  velk_cbor_value v;
  // The id is checked before velk_app_perm_new runs, so a record without a proper 32-byte wsid is
  // skipped before any entry is made for it.
  if (velk_cbor_map_get(map, "wsid", &v) != 0 || !velk_app_read::bytes_exact(&v, wsid, 32)) return;
  velk_app_perm* r = velk_app_perm_new(core, wsid);
  if (r == nullptr) {
    velk_log("Failed to allocate app permission entry");
    return;
  }
  if (velk_cbor_map_get(map, "name", &v) == 0 && velk_app_read::is_text(&v)) {
    // The wide buffer lets a name longer than the record's field be read and then cut: of a
    // 40-byte name the first 31 bytes are kept.
    char name[256] = {};
    if (velk_cbor_copy_string(&v, name, sizeof name, nullptr) == 0) {
      snprintf(r->name, sizeof r->name, "%.31s", name);
    }
  }
  uint8_t flag = 0;
  if (velk_cbor_map_get(map, "admin", &v) == 0 && velk_cbor_get_bool(&v, &flag) == 0)
    r->admin = flag;
  if (velk_cbor_map_get(map, "denied", &v) == 0 && velk_cbor_get_bool(&v, &flag) == 0)
    r->denied = flag;
  for_each_in(map, "protocols", [&](const velk_cbor_value* item) {
    char text[11];
    // Only two protocols are kept, and a text over 10 bytes is passed over without using up a
    // slot. The copy takes all 11 bytes of the local buffer.
    if (r->protocol_count < 2 && velk_app_read::text_at_most(item, text, 10, nullptr)) {
      memcpy(r->protocols[r->protocol_count++], text, sizeof text);
    }
  });
  for_each_in(map, "identities", [&](const velk_cbor_value* item) {
    // The count test must come first, as it keeps the slot index inside the array. The id is read
    // straight into the next free slot, and the count moves only on success, so the next good id
    // reuses the slot of a rejected one.
    if (r->identity_count < kVelkAppMaxIdentities &&
        velk_app_read::bytes_exact(item, r->identities[r->identity_count], 32)) {
      ++r->identity_count;
    }
  });
  for_each_in(map, "contactSettings", [&](const velk_cbor_value* item) {
    // This return leaves only the lambda: the one element is skipped and the loop goes on to the
    // next.
    if (velk_cbor_type(item) != VELK_CBOR_TYPE_MAP) return;
    velk_contact_settings s{};
    read_bytes32(item, "uid", s.uid);
    s.mode = read_int(item, "mode");
    // A mode no operation sets can only come from a damaged file.
    if (s.mode < VELK_CONTACTS_NONE || s.mode > VELK_CONTACTS_DENY) return;
    for_each_in(item, "contacts", [&](const velk_cbor_value* c) {
      if (s.contact_count < kVelkAppMaxContacts &&
          velk_app_read::bytes_exact(c, s.contacts[s.contact_count], 32)) {
        ++s.contact_count;
      }
    });
    r->contact_settings.push_back(s);
  });
  for_each_in(map, "pins", [&](const velk_cbor_value* item) {
    if (velk_cbor_type(item) != VELK_CBOR_TYPE_MAP) return;
    velk_pin p{};
    read_bytes32(item, "luid", p.luid);
    read_bytes32(item, "ruid", p.ruid);
    read_bytes32(item, "rhid", p.rhid);
    // Kept as an int until it is checked, because a cast to uint8_t first would turn 256 into a
    // valid 0.
    const int policy = read_int(item, "policy");
    if (policy < 0 || policy > 1) return;  // "always" or "eager", as peer.pin stores them
    p.policy = static_cast<uint8_t>(policy);
    // An odd priority does not cost the pin: 300 becomes 255 and -1 becomes 0, where a bare cast
    // would turn 300 into 44.
    p.priority = static_cast<uint8_t>(std::clamp(read_int(item, "priority"), 0, 255));
    r->pins.push_back(p);
  });
}

// A file that cannot be read is kept for its owner: it holds the denials and
// the admin flags, and an empty table would let the next app claim the core.
// An earlier bad copy is kept too (velk_apps.db.bad.N).
void move_app_db_aside(const char* why) {
  std::string moved = velk_move_aside(kVelkAppDbFile, velk_core_file_ops());
  if (moved.empty()) {
    velk_log("%s %s, and it could not be moved aside", kVelkAppDbFile, why);
  } else {
    velk_log("%s %s; moved it to %s", kVelkAppDbFile, why, moved.c_str());
  }
}

}  // namespace

int velk_app_db_save(velk_core*) {
  std::vector<uint8_t> buffer(encoding_bound());
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  velk_cbor_open_array(&w, "apps");
  for (const auto& record : velk_app_perms()) encode_record(&w, *record);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("CBOR error when saving app db");
    return -1;
  }
  // Written beside the file and renamed over it: a crash leaves the old
  // records or the new ones, never none.
  int status = velk_write_file_atomic(kVelkAppDbFile, buffer.data(), n, nullptr, velk_core_file_ops());
  if (status == -1) {
    velk_log("Failed to open/create app db file");
    return -1;
  }
  if (status != 0) {
    velk_log("Failed to write app db file");
    return -1;
  }
  return 0;
}

int velk_app_db_load(velk_core* core) {
  // The reset precedes every exit, so a failed load does not leave records of an earlier one in
  // use.
  velk_app_perms_reset();
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  switch (velk_read_whole_file(kVelkAppDbFile, SIZE_MAX, bytes, size, velk_core_file_ops())) {
    case velk_file_read::missing:  // never saved yet
    case velk_file_read::empty:
      return 0;
    case velk_file_read::ok:
      break;
    // In both cases the file is moved away before returning, because a later save writes to the
    // same name and would replace it.
    case velk_file_read::too_large:
    case velk_file_read::failed:
      velk_log("Failed to read app db");
      move_app_db_aside("cannot be read");
      return -1;
  }
  // The key "apps" alone takes five bytes in CBOR, one of header and four letters, so a shorter
  // file cannot hold the list and is treated like an empty one.
  if (bytes.size() < 5) return 0;
  velk_cbor_reader r;
  if (velk_cbor_reader_init(&r, bytes.data(), bytes.size()) != 0 ||
      velk_cbor_type(&r.root) != VELK_CBOR_TYPE_MAP) {
    move_app_db_aside("is damaged");
    return -1;
  }
  for_each_in(&r.root, "apps", [&](const velk_cbor_value* item) {
    if (velk_cbor_type(item) == VELK_CBOR_TYPE_MAP) decode_record(core, item);
  });
  return 0;
}
