// velk_requests.db: written atomically (mode 0600); a file that cannot be
// used at start-up is moved aside and the list starts empty.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_format.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity/store_files.h"

namespace rf = velk_request_format;
using velk_walk::Cursor;

// The file holds whatever the bounds allow. A request map's fixed fields
// take at most 256 bytes (keys, the flags, three ids, the address, two
// times, the heads of cert and meta); a declined key 35.
constexpr size_t kLargestRequest = 256 + kVelkRequestCertMax + kVelkRequestMetaMax;
static_assert(64 + (kVelkWaitingTotal + kVelkDeclinedListed + kVelkOutgoingMax) * kLargestRequest +
                      kVelkMaxDeclinedKeys * 35 <=
                  rf::kMaxFileSize,
              "the request bounds must fit the request file");

namespace {

void read_keys(const Cursor& array, std::vector<velk_id32>& keys) {
  velk_walk::for_each_element(array, [&](const Cursor& k) {
    velk_id32 key{};
    if (velk_walk::bytes_exact(k, key.data(), 32) && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
    }
  });
}

// Direction, kind and status each take the values 0 and 1; a request with
// another value could only come from a damaged file and is not read. The
// keys a version 2 file declined for the request's pair go to `declined`.
std::optional<velk_request> read_request(const Cursor& map, std::vector<velk_id32>& declined) {
  velk_request r;
  bool known = true;
  auto flag = [&known](std::optional<__int128> n, uint8_t& out) {
    known = known && (*n == 0 || *n == 1);
    out = static_cast<uint8_t>(*n);
  };
  velk_walk::for_each_entry(map, [&](std::string_view key, const Cursor& v) {
    auto n = velk_walk::integer(v);
    if (key == rf::kDirKey && n) flag(n, r.direction);
    else if (key == rf::kKindKey && n) flag(n, r.kind);
    else if (key == rf::kStatusKey && n) flag(n, r.status);
    else if (key == rf::kCreatedKey && n) r.created = static_cast<uint32_t>(*n);
    else if (key == rf::kUpdatedKey && n) r.updated = static_cast<uint32_t>(*n);
    else if (key == rf::kLuidKey) velk_walk::bytes_exact(v, r.luid, 32);
    else if (key == rf::kRuidKey) velk_walk::bytes_exact(v, r.ruid, 32);
    else if (key == rf::kRpubkeyKey) velk_walk::bytes_exact(v, r.remote_public_key, 32);
    else if (key == rf::kAddrKey) velk_walk::bytes_exact(v, reinterpret_cast<uint8_t*>(&r.address), 4);
    else if (key == rf::kRhidKey) velk_walk::bytes_exact(v, r.remote_host.data(), 32);
    else if (key == rf::kDeclinedKey) read_keys(v, declined);
    else if (key == rf::kCertKey || key == rf::kMetaKey) {
      if (auto b = velk_walk::bytes(v)) {
        (key == rf::kCertKey ? r.cert : r.meta).assign(b->begin(), b->end());
      }
    }
  });
  if (!known) return std::nullopt;
  return r;
}

// A received request from a version 1 file kept every signer it claimed,
// and which of them proved it is not known any more. One signer alone did;
// a request listing more is dropped (its requester sends it again, and the
// new one is proven afresh).
bool proven_as_saved(const velk_request& r, int version) {
  if (version >= 2 || r.direction != kVelkRequestIncoming) return true;
  std::vector<velk_id32> keys = velk_cert_signer_keys(r.cert.data(), r.cert.size());
  return keys.size() == 1 && std::memcmp(keys[0].data(), r.remote_public_key, 32) == 0;
}

}  // namespace

bool velk_request_db_save(velk_request_db* db) {
  std::vector<uint8_t> buffer(rf::kMaxFileSize);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  velk_cbor_append_int(&w, rf::kVersionKey, rf::kVersion);
  velk_cbor_open_array(&w, rf::kRequestsKey);
  for (const velk_request& r : db->list) {
    velk_cbor_open_map_item(&w);
    velk_cbor_append_int(&w, rf::kDirKey, r.direction);
    velk_cbor_append_int(&w, rf::kKindKey, r.kind);
    velk_cbor_append_int(&w, rf::kStatusKey, r.status);
    velk_cbor_append_bytes(&w, rf::kLuidKey, r.luid, 32);
    velk_cbor_append_bytes(&w, rf::kRuidKey, r.ruid, 32);
    velk_cbor_append_bytes(&w, rf::kRpubkeyKey, r.remote_public_key, 32);
    if (!r.cert.empty()) velk_cbor_append_bytes(&w, rf::kCertKey, r.cert.data(), r.cert.size());
    if (!r.meta.empty()) velk_cbor_append_bytes(&w, rf::kMetaKey, r.meta.data(), r.meta.size());
    if (r.address != 0) {
      velk_cbor_append_bytes(&w, rf::kAddrKey, reinterpret_cast<const uint8_t*>(&r.address), 4);
    }
    if (r.remote_host != velk_id32{}) velk_cbor_append_bytes(&w, rf::kRhidKey, r.remote_host.data(), 32);
    velk_cbor_append_int64(&w, rf::kCreatedKey, r.created);
    velk_cbor_append_int64(&w, rf::kUpdatedKey, r.updated);
    velk_cbor_close_map(&w);
  }
  velk_cbor_close_array(&w);
  velk_cbor_open_array(&w, rf::kDeclinedKeysKey);
  for (const velk_id32& k : db->declined_keys) velk_cbor_append_bytes_item(&w, k.data(), 32);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    db->env().logf("request db: encode failed");
    return false;
  }
  if (db->save_blocked) return false;
  if (velk_write_file_atomic(db->env().path(rf::kFileName), buffer.data(), n, nullptr, db->env().files) != 0) {
    db->env().logf("request db: write failed");
    return false;
  }
  return true;
}

int velk_request_db_load(velk_request_db* db) {
  const velk_store_env& env = db->env();
  std::string path = env.path(rf::kFileName);
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  velk_file_read got = velk_read_whole_file(path, rf::kMaxFileSize, bytes, size, env.files);
  if (got == velk_file_read::missing || got == velk_file_read::empty) return 0;
  std::optional<Cursor> requests;
  std::vector<velk_id32> declined;
  int version = 1;
  if (got == velk_file_read::ok) {
    auto root = velk_walk::root(bytes.data(), bytes.size());
    if (root) requests = velk_walk::get(*root, rf::kRequestsKey);
    if (auto keys = root ? velk_walk::get(*root, rf::kDeclinedKeysKey) : std::nullopt) read_keys(*keys, declined);
    auto version_value = root ? velk_walk::get(*root, rf::kVersionKey) : std::nullopt;
    auto number = version_value ? velk_walk::integer(*version_value) : std::nullopt;
    if (number && *number > 1) version = *number > rf::kVersion ? rf::kVersion : static_cast<int>(*number);
    if (requests && !velk_walk::is(*requests, velk_walk::Major::Array)) requests.reset();
  }
  if (!requests) {
    // Unusable: keep it for inspection rather than writing over it.
    if (velk_move_aside(path, env.files).empty()) {
      db->save_blocked = true;
      env.logf("request db: unusable %s could not be moved aside", path.c_str());
    } else {
      env.logf("request db: unusable %s moved aside", path.c_str());
    }
    return 0;
  }
  int read = 0, unproven = 0;
  velk_walk::for_each_element(*requests, [&](const Cursor& m) {
    if (!velk_walk::is(m, velk_walk::Major::Map)) return;
    auto request = read_request(m, declined);
    if (!request) return;
    // Before the core kept its declines apart, a declined request stood
    // for its key.
    if (version < 3 && request->direction == kVelkRequestIncoming && request->status == kVelkRequestDeclined) {
      velk_id32 key = velk_id32_from(request->remote_public_key);
      if (key != velk_id32{} && std::find(declined.begin(), declined.end(), key) == declined.end()) {
        declined.push_back(key);
      }
    }
    if (!proven_as_saved(*request, version)) {
      ++unproven;
      return;
    }
    db->list.push_back(std::move(*request));
    ++read;
  });
  if (declined.size() > kVelkMaxDeclinedKeys) declined.erase(declined.begin(), declined.end() - kVelkMaxDeclinedKeys);
  db->declined_keys = std::move(declined);
  if (read > 0) env.logf("request db: loaded %d pending/outgoing request(s)", read);
  bool rewrite = unproven > 0;
  if (unproven > 0) env.logf("request db: dropped %d saved request(s) listing signers they did not prove", unproven);
  if (int beyond = velk_request_enforce_bounds(db); beyond > 0) {
    env.logf("request db: dropped %d saved request(s) beyond the bounds", beyond);
    read -= beyond;
    rewrite = true;
  }
  if (rewrite) velk_request_db_save(db);
  return read;
}
