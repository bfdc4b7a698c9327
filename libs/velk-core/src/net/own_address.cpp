#include "velk/core/net/own_address.h"

#include <cstring>
#include <string_view>

#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/services.h"
#include "velk/core/timers.h"

namespace {

bool publishes(velk_core* core) { return core->services.listener->listening() && core->broadcast != 0; }

bool lists_a_relay(const velk_host& host) {
  for (int i = 0; i < host.transport_count && i < kVelkMaxTransports; ++i) {
    if (std::string_view(host.transports[i]).starts_with("relay://")) return true;
  }
  return false;
}

void refresh_timer(velk_core* core, void*) { velk_core_refresh_own_address(core); }

// `url` (empty: none) as the core's own transport in every own host entry;
// none where the entry lists a relay.
void set_own_lan_transport(velk_core* core, const std::string& url) {
  velk_identity_db* ids = velk_core_identities(core);
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  uint8_t uids[16][32];
  int n = velk_identity_local_uids(ids, uids, 16);
  for (int i = 0; i < n; ++i) {
    const velk_host* own = velk_identity_find_host(ids, uids[i], host_id);
    if (own == nullptr) continue;
    velk_identity_set_lan_transport(ids, uids[i], host_id, lists_a_relay(*own) ? "" : url.c_str());
  }
}

}  // namespace

std::string velk_core_own_direct_url(velk_core* core) {
  std::string ip;
  if (!publishes(core) || !core->services.discovery->host_address(&ip)) return {};
  return "velk://" + ip + ":" + std::to_string(velk_core_port(core));
}

void velk_core_refresh_own_address(velk_core* core) { set_own_lan_transport(core, velk_core_own_direct_url(core)); }

void velk_own_address_start(velk_core* core) {
  velk_core_refresh_own_address(core);
  // Also while listing none: an app's write may bring back an address the
  // core listed before, which the refresh takes out again.
  velk_timer_add(core, refresh_timer, nullptr, kVelkOwnAddressRefreshSeconds);
}
