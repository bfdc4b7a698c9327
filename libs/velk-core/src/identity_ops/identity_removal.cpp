#include "velk/core/identity_removal.h"

#include <cstring>
#include <vector>

#include "../app/app_ops.h"
#include "../ops/link_closing.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_store.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"
#include "velk/core/relay/identity_hooks.h"

bool velk_core_remove_identity(velk_core* core, const uint8_t uid[32]) {
  velk_identity_db* db = velk_core_identities(core);
  if (!velk_identity_exists(db, uid)) return false;
  velk_ops::close_links_where(core, [&](const velk_connection_facts& f) {
    return std::memcmp(f.luid.data(), uid, 32) == 0 || std::memcmp(f.ruid.data(), uid, 32) == 0;
  });
  velk_request_remove_identity(velk_core_requests(core), uid);
  // No app keeps anything of it: a later identity of the same uid (the
  // device joining it again) starts with no app holding it.
  std::vector<velk_id32> apps;
  for (const auto& record : velk_app_perms()) apps.push_back(velk_id32_from(record->wsid));
  for (const velk_id32& wsid : apps) velk_app_ops::withdraw_grant(core, wsid.data(), uid);
  // A pin names a link; the identity it names is gone, and so is the pin.
  velk_apps_unpin_identity(core, uid);
  velk_core_local_identity_removed(core, uid);
  bool removed = velk_identity_remove(db, uid) == 0;
  velk_core_signal_apps(core, "identity");
  return removed;
}

void velk_core_end_links_of_dropped_signers(velk_core* core, const velk_identity& kept) {
  velk_ops::close_links_where(core, [&](const velk_connection_facts& f) {
    if (std::memcmp(f.ruid.data(), kept.uid, 32) != 0) return false;
    for (int i = 0; i < kept.signer_count; ++i) {
      uint8_t id[32];
      velk_signer_id(kept.signers[i].public_key, id);
      if (std::memcmp(id, f.rsid.data(), 32) == 0) return false;
    }
    return true;
  });
}

bool velk_identity_take_declined_keys(velk_identity_db* db) {
  bool dropped = false;
  for (velk_identity& id : db->records) {
    int kept = 0;
    for (int i = 0; i < id.signer_count; ++i) {
      if (!velk_identity_key_declined(db, id, id.signers[i].public_key)) id.signers[kept++] = id.signers[i];
    }
    // Every key of it declined (nothing was moved then): the record stays
    // whole, a contact is never left without a signer; its keys are refused
    // all the same.
    if (kept == id.signer_count || kept == 0) continue;
    velk_log("Took %d declined key(s) out of '%s'", id.signer_count - kept, id.name);
    for (int i = kept; i < id.signer_count; ++i) id.signers[i] = velk_signer{};
    id.signer_count = kept;
    dropped = true;
  }
  return dropped;
}

bool velk_identity_drop_declined_keys(velk_identity_db* db) {
  bool dropped = velk_identity_take_declined_keys(db);
  if (dropped) velk_identity_db_save(db);
  return dropped;
}

void velk_core_drop_declined_signers(velk_core* core) {
  velk_identity_db* db = velk_core_identities(core);
  if (velk_identity_drop_declined_keys(db)) velk_core_signal_apps(core, "identity");
  // A link stands on the signer it proved: one taken out, or declined, is
  // one the link may no longer keep.
  velk_ops::close_links_where(core, [&](const velk_connection_facts& f) {
    return !f.contact_request && f.rsid != velk_id32{} &&
           !velk_identity_may_link(db, f.luid.data(), f.ruid.data(), f.rsid.data());
  });
}
