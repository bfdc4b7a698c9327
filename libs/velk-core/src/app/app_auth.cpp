/*
 * Runs the login handshake of the app slots as a state machine over one process-wide table. The
 * app's hello supplies its key, nonce and name and is answered with the core's key and nonce; its
 * auth message must then carry a signature over a transcript of those values. A verified app is
 * approved, denied or left pending, and a pending one is settled later by app id. Approval
 * registers the app and sends it the ready signal. The table has no lock, so calls must not
 * overlap.
 */
#include "velk/core/app/app_auth.h"

#include <mbedtls/sha256.h>

#include <cstring>

#include "cbor_read.h"
#include "velk/core/app/app_format.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/ed25519.h"
#include "velk/core/platform.h"

namespace {

// Indexed by slot. The searches for pending logins run up to kVelkAppSlots, so kVelkAuthSlots must
// not be smaller.
velk_app_auth_slot g_logins[kVelkAuthSlots];

constexpr size_t kHelloBufferSize = 128;
// The fixed parts of a signed reply take about 140 bytes in CBOR, which leaves roughly 110 for the
// reason text.
constexpr size_t kReplyBufferSize = 256;
constexpr size_t kReadyBufferSize = 64;

void sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  // The last argument 0 selects SHA-256; 1 would give SHA-224.
  mbedtls_sha256_ret(data, length, out, 0);
}

bool pending_elsewhere(int slot, const uint8_t app_id[32]) {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    if (i != slot && g_logins[i].state == VELK_AUTH_PENDING &&
        memcmp(g_logins[i].app_id, app_id, 32) == 0) {
      return true;
    }
  }
  return false;
}

// The first match is the only one among these slots, because auth_step denies a login whose app id
// is already pending in another.
int find_pending(const uint8_t app_id[32]) {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    if (g_logins[i].state == VELK_AUTH_PENDING && memcmp(g_logins[i].app_id, app_id, 32) == 0) {
      return i;
    }
  }
  return -1;
}

// The stored protocols match the requested ones as a set of the same size.
bool same_protocols(const velk_app_perm* record, const velk_app_auth_slot& login) {
  if (record->protocol_count != login.protocol_count) return false;
  for (int i = 0; i < login.protocol_count; ++i) {
    bool found = false;
    for (int j = 0; j < record->protocol_count; ++j) {
      if (strncmp(login.protocols[i], record->protocols[j], velk_app_wire::kProtocolMax) == 0) {
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The slot stays denied, with further input ignored, until it is cleared or reset; a denied app
// has to start over with a new hello.
void deny(velk_core* core, int slot, const char* reason, bool with_signature) {
  g_logins[slot].state = VELK_AUTH_DENIED;
  velk_app_auth_reply(core, slot, "denied", reason, with_signature);
}

// An app that cannot get a registry entry would be approved and then have
// every frame dropped; it is told it is denied instead. True after denying.
bool refused_for_full_registry(velk_core* core, int slot, bool with_signature) {
  if (velk_app_registry_has_room(core)) return false;
  velk_log("app auth: %s: app registry full", g_logins[slot].app_name);
  deny(core, slot, kVelkReasonRegistryFull, with_signature);
  return true;
}

// Every approval ends here.
void finish_approval(velk_core* core, int slot, const velk_app_perm* record, bool with_signature) {
  if (refused_for_full_registry(core, slot, with_signature)) return;
  // The status is sent before velk_app_auth_ready sends the ready signal, so the app is told of
  // its approval first.
  velk_app_auth_reply(core, slot, "approved", nullptr, with_signature);
  velk_app_auth_ready(core, slot, record);
}

// The key and nonce are read straight into the login while the shape is checked. A hello that
// fails halfway may leave them filled, but the state still expects a hello, and the next
// well-formed one overwrites both.
int hello_step(velk_core* core, int slot, const uint8_t* payload, size_t length) {
  velk_app_auth_slot& login = g_logins[slot];
  velk_cbor_reader r;
  velk_cbor_value hello, pubkey, nonce, name;
  size_t name_length = 0;
  char name_text[256];
  bool shaped = velk_cbor_find(&r, payload, length, "hello", &hello) == 0 &&
                velk_cbor_type(&hello) == VELK_CBOR_TYPE_MAP &&
                velk_cbor_map_get(&hello, "pubkey", &pubkey) == 0 &&
                velk_app_read::bytes_exact(&pubkey, login.app_pubkey, 32) &&
                velk_cbor_map_get(&hello, "nonce", &nonce) == 0 &&
                velk_app_read::bytes_exact(&nonce, login.app_nonce, 32) &&
                velk_cbor_map_get(&hello, "name", &name) == 0 && velk_app_read::is_text(&name);
  if (!shaped) {
    velk_log("app auth: slot %d: expected hello { pubkey, nonce, name }", slot);
    return 1;
  }
  if (velk_cbor_copy_string(&name, name_text, sizeof name_text, &name_length) != 0 ||
      name_length == 0 || name_length > velk_app_wire::kNameMax) {
    velk_log("app auth: slot %d: app name must be 1..%d bytes", slot,
             static_cast<int>(velk_app_wire::kNameMax));
    return 1;
  }
  // The extra byte is the terminator (a 5-byte name copies 6 bytes): the transcript and the logs
  // read app_name as a C string.
  memcpy(login.app_name, name_text, name_length + 1);
  // A fresh nonce per hello goes into the transcript, so a signature made for an earlier login
  // does not fit this one.
  velk_platform_fill_random(nullptr, login.core_nonce, sizeof login.core_nonce);

  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  uint8_t buffer[kHelloBufferSize];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_open_map(&w, "hello");
  velk_cbor_append_bytes(&w, "pubkey", host_id, sizeof host_id);
  velk_cbor_append_bytes(&w, "nonce", login.core_nonce, sizeof login.core_nonce);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) return 1;
  app_server_send_to_slot(core, slot, buffer, n);
  // Reached only once a reply was built; otherwise the slot goes on expecting a hello.
  login.state = VELK_AUTH_EXPECT_AUTH;
  return 0;
}

// Reads "protocols" into the login; false when it breaks the limits.
bool read_protocols(velk_app_auth_slot& login, const uint8_t* payload, size_t length) {
  login.protocol_count = 0;
  velk_cbor_reader r;
  velk_cbor_value list, it;
  if (velk_cbor_find(&r, payload, length, "protocols", &list) != 0 ||
      velk_cbor_type(&list) != VELK_CBOR_TYPE_ARRAY) {
    // A missing list, or a value that is not an array, counts as no protocols rather than as an
    // error.
    return true;
  }
  if (velk_cbor_enter_array(&list, &it) != 0) return false;
  int count = 0;
  // Names are gathered here and copied only when the whole list is valid, so a bad entry leaves
  // the login with a count of 0. The row width must match login.protocols, since the table is
  // copied as one block.
  char names[velk_app_wire::kMaxProtocols][11] = {};
  while (!velk_cbor_at_end(&it)) {
    size_t n = 0;
    // Checked before names[count] is written; one entry more than the maximum fails the whole list
    // instead of being cut off.
    if (count >= velk_app_wire::kMaxProtocols) return false;
    if (!velk_app_read::text_at_most(&it, names[count], velk_app_wire::kProtocolMax, &n) ||
        n == 0) {
      return false;
    }
    ++count;
    if (velk_cbor_next(&it) != 0) return false;
  }
  memcpy(login.protocols, names, sizeof names);
  login.protocol_count = static_cast<uint8_t>(count);
  return true;
}

int auth_step(velk_core* core, int slot, bool in_process, const uint8_t* payload, size_t length) {
  velk_app_auth_slot& login = g_logins[slot];
  velk_cbor_reader r;
  velk_cbor_value auth, sig_value;
  uint8_t sig[64];
  if (velk_cbor_find(&r, payload, length, "auth", &auth) != 0 ||
      velk_cbor_type(&auth) != VELK_CBOR_TYPE_MAP ||
      velk_cbor_map_get(&auth, "sig", &sig_value) != 0 ||
      !velk_app_read::bytes_exact(&sig_value, sig, sizeof sig)) {
    velk_log("app auth: slot %d: expected auth { sig }", slot);
    return 1;
  }
  uint8_t transcript[32];
  // Rebuilt from the values kept since the hello, so the signature ties this message to that
  // exchange and to the holder of the app's key.
  velk_app_auth_transcript(core, &login, velk_app_wire::kAppAuthContext, transcript);
  if (ed25519_verify(sig, transcript, sizeof transcript, login.app_pubkey) != 1) {
    velk_log("app auth: slot %d (%s): bad signature", slot, login.app_name);
    return 1;
  }
  // The id is the hash of the key just proven, so an app that changes its name keeps its id and
  // its stored permission.
  sha256(login.app_pubkey, sizeof login.app_pubkey, login.app_id);
  if (!read_protocols(login, payload, length)) {
    velk_log("app auth: %s: at most %d protocols of 1..%d bytes", login.app_name,
             velk_app_wire::kMaxProtocols, static_cast<int>(velk_app_wire::kProtocolMax));
    return 1;
  }
  // Admin must be asked for with a boolean true; a missing flag or one of another type means no.
  login.admin_requested = 0;
  velk_cbor_value admin;
  uint8_t flag = 0;
  if (velk_cbor_find(&r, payload, length, "permissions.admin", &admin) == 0 &&
      velk_cbor_type(&admin) == VELK_CBOR_TYPE_BOOLEAN && velk_cbor_get_bool(&admin, &flag) == 0) {
    login.admin_requested = flag ? 1 : 0;
  }

  // The decision: the first rule that applies wins.
  if (velk_app_registry_find(core, login.app_id) != nullptr ||
      pending_elsewhere(slot, login.app_id)) {
    // The login already connected or pending under this id is left alone; the newcomer is the one
    // denied.
    deny(core, slot, kVelkReasonAlreadyConnected, true);
    return 0;
  }
  velk_app_perm* record = velk_app_perm_find(core, login.app_id);
  // A stored denial is tested before the approval rules, so neither approve-all nor the in-process
  // host overrides it.
  if (record != nullptr && record->denied) {
    deny(core, slot, kVelkReasonDenied, true);
    return 0;
  }
  const char* reason = nullptr;
  if (core->approve_all) {
    reason = "approve-all (-Q)";
  } else if (in_process) {
    reason = "in-process host";
  } else if (record != nullptr && same_protocols(record, login) &&
             !(login.admin_requested && !record->admin)) {
    // The stored record is used unchanged. A record with admin also matches a login that does not
    // ask for it, but a login asking for admin that its record lacks goes on to the next rule.
    finish_approval(core, slot, record, true);
    return 0;
  } else if (login.admin_requested && velk_app_count_admins(core) == 0) {
    // Without this rule the first admin app would wait for an approval that no admin app exists to
    // give.
    reason = "first admin app claims the core";
  }
  if (reason == nullptr) {
    // Set before the admins are signalled, so that a pending list read in response already
    // contains this login.
    login.state = VELK_AUTH_PENDING;
    velk_log("app auth: %s is quarantined until an admin app approves it", login.app_name);
    velk_app_auth_reply(core, slot, "pending", nullptr, true);
    velk_core_signal_admins(core, "app.pending");
    return 0;
  }
  velk_log("app auth: %s approved: %s%s", login.app_name, reason,
           login.admin_requested ? " (admin)" : "");
  // Stores what this login asked for, under the name it gave. The returned record supplies the
  // wsid needed to make the slot ready; if storing fails, the login fails without a reply.
  record = velk_app_perm_set(core, login.app_id, login.app_name, login.protocols,
                             login.protocol_count, login.admin_requested);
  if (record == nullptr) return 1;
  finish_approval(core, slot, record, true);
  return 0;
}

}  // namespace

const velk_app_auth_slot* velk_app_auth_at(int slot) {
  return slot >= 0 && slot < kVelkAuthSlots ? &g_logins[slot] : nullptr;
}

// Feeds one message to the step the slot is in. Returns 0 when it was handled, which includes a
// denial, and 1 when the slot is out of range or the handshake cannot go on.
int velk_app_auth_input(velk_core* core, int slot, bool in_process, const uint8_t* payload,
                        size_t length) {
  if (slot < 0 || slot >= kVelkAuthSlots) return 1;
  switch (g_logins[slot].state) {
    case VELK_AUTH_EXPECT_HELLO:
      return hello_step(core, slot, payload, length);
    case VELK_AUTH_EXPECT_AUTH:
      return auth_step(core, slot, in_process, payload, length);
    // An app that waits or was refused may keep sending; its input is dropped without failing the
    // slot.
    case VELK_AUTH_PENDING:
    case VELK_AUTH_DENIED:
      return 0;
    default:
      // VELK_AUTH_READY ends up here: after approval, an app's frames are no longer handshake
      // input.
      return 1;
  }
}

// Hashes what both sides sign. The order is part of the protocol, since the app must hash the same
// bytes to get the same digest. The name can come last without a length in front because the four
// fields before it are 32 bytes each. The context string separates the app's signature from the
// core's.
void velk_app_auth_transcript(velk_core* core, const velk_app_auth_slot* login, const char* context,
                              uint8_t out[32]) {
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const uint8_t*>(context), strlen(context));
  mbedtls_sha256_update_ret(&ctx, login->core_nonce, 32);
  mbedtls_sha256_update_ret(&ctx, login->app_nonce, 32);
  mbedtls_sha256_update_ret(&ctx, host_id, 32);
  mbedtls_sha256_update_ret(&ctx, login->app_pubkey, 32);
  mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const uint8_t*>(login->app_name),
                            strlen(login->app_name));
  mbedtls_sha256_finish_ret(&ctx, out);
  mbedtls_sha256_free(&ctx);
}

// The replies sent from auth_step are signed. Those that follow an admin's decision are not, as
// the pending reply before them already carried the core's signature.
void velk_app_auth_reply(velk_core* core, int slot, const char* status, const char* reason,
                         bool with_signature) {
  const velk_app_auth_slot& login = g_logins[slot];
  uint8_t buffer[kReplyBufferSize];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_open_map(&w, "auth");
  velk_cbor_append_string(&w, "status", status);
  velk_cbor_append_bytes(&w, "appId", login.app_id, sizeof login.app_id);
  if (with_signature) {
    uint8_t transcript[32];
    uint8_t sig[64];
    velk_app_auth_transcript(core, &login, velk_app_wire::kCoreAuthContext, transcript);
    velk_core_host_sign(core, transcript, sizeof transcript, sig);
    velk_cbor_append_bytes(&w, "sig", sig, sizeof sig);
  }
  if (reason != nullptr) velk_cbor_append_string(&w, "reason", reason);
  size_t n = velk_cbor_writer_finish(&w);
  // A length of 0 means the reply could not be built; nothing is sent then, and the state set by
  // the caller stands.
  if (n > 0) app_server_send_to_slot(core, slot, buffer, n);
}

void velk_app_auth_ready(velk_core* core, int slot, const velk_app_perm* record) {
  // The ready signal below is addressed by wsid, not by slot, so the slot gets its wsid and the
  // registry its entry first.
  velk_app_slot_set_app(slot, record->wsid);
  if (!velk_app_registry_add(core, record)) {
    velk_log("app auth: could not register %s", record->name);
  }
  g_logins[slot].state = VELK_AUTH_READY;
  uint8_t buffer[kReadyBufferSize];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "type", "signal");
  velk_cbor_append_string(&w, "signal", "ready");
  size_t n = velk_cbor_writer_finish(&w);
  if (n > 0) send_core_to_app(core, record->wsid, buffer, n);
}

void velk_app_auth_clear(velk_core* core, int slot) {
  if (slot < 0 || slot >= kVelkAuthSlots) return;
  // Read before the login is wiped. The signal follows the wipe, so admins who then read the
  // pending list no longer find this app.
  bool was_pending = g_logins[slot].state == VELK_AUTH_PENDING;
  g_logins[slot] = velk_app_auth_slot{};
  if (was_pending) velk_core_signal_admins(core, "app.pending");
}

void velk_app_auth_reset() {
  for (velk_app_auth_slot& login : g_logins) login = velk_app_auth_slot{};
}

// Copies pending logins in slot order and stops when `capacity` is reached; the result is the
// number written, not the number waiting.
int velk_app_pending_list(velk_app_pending* out, int capacity) {
  int count = 0;
  for (int i = 0; i < kVelkAppSlots && count < capacity; ++i) {
    const velk_app_auth_slot& login = g_logins[i];
    if (login.state != VELK_AUTH_PENDING) continue;
    velk_app_pending& p = out[count++];
    memcpy(p.app_id, login.app_id, sizeof p.app_id);
    memcpy(p.name, login.app_name, sizeof p.name);
    memcpy(p.protocols, login.protocols, sizeof p.protocols);
    p.protocol_count = login.protocol_count;
    p.admin = login.admin_requested;
  }
  return count;
}

// Returns 0 when approved, -1 when no such app is pending or its record could not be stored, and
// -2 when the registry is full.
int velk_app_approve(velk_core* core, const uint8_t app_id[32]) {
  int slot = find_pending(app_id);
  if (slot < 0) return -1;
  // Checked before the record is written: a refused app stays unapproved.
  if (refused_for_full_registry(core, slot, false)) {
    // The app has just been denied and so left the pending list, which the admins need to hear
    // about here too.
    velk_core_signal_admins(core, "app.pending");
    return -2;
  }
  velk_app_auth_slot& login = g_logins[slot];
  velk_app_perm* record = velk_app_perm_set(core, login.app_id, login.app_name, login.protocols,
                                            login.protocol_count, login.admin_requested);
  if (record == nullptr) return -1;
  velk_log("app auth: %s approved by an admin app%s", login.app_name,
           login.admin_requested ? " (admin)" : "");
  finish_approval(core, slot, record, false);
  velk_core_signal_admins(core, "app.pending");
  return 0;
}

int velk_app_deny(velk_core* core, const uint8_t app_id[32]) {
  int slot = find_pending(app_id);
  if (slot < 0) return -1;
  // The denial is stored under the app id, so later logins with the same key are denied in
  // auth_step. An app that is not pending returned above and gets no such record.
  velk_app_perm_deny(core, app_id, g_logins[slot].app_name);
  deny(core, slot, kVelkReasonDenied, false);
  velk_core_signal_admins(core, "app.pending");
  return 0;
}
