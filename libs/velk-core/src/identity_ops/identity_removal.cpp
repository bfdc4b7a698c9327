#include "velk/core/identity_removal.h"

#include <cstring>
#include <vector>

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

void velk_core_drop_declined_signers(velk_core* core, const uint8_t uid[32]) {
  velk_identity_db* db = velk_core_identities(core);
  const velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr || id->has_private_key) return;
  std::vector<velk_signer> declined;
  for (int i = 0; i < id->signer_count; ++i) {
    if (velk_request_key_declined(velk_core_requests(core), id->signers[i].public_key)) {
      declined.push_back(id->signers[i]);
    }
  }
  if (declined.empty()) return;
  for (const velk_signer& s : declined) velk_identity_remove_signer(db, uid, s);
  velk_log("Took %d declined key(s) out of '%s'", static_cast<int>(declined.size()), id->name);
  velk_core_end_links_of_dropped_signers(core, *id);
  velk_core_signal_apps(core, "identity");
}
