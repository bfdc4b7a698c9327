// A core context for targets that play another core: one local identity and
// one contact, each with a signer made from a fixed seed, saved to the core's
// folder; the folder as it was after set-up, put back after every input so
// that no run sees what an earlier one stored; and the loop's event step.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "scratch_dir.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/ed25519.h"
#include "velk/core/events.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

namespace velk_fuzz {

struct key_pair {
  uint8_t pub[32];
  uint8_t priv[64];
  explicit key_pair(uint8_t fill) {
    uint8_t seed[32];
    std::memset(seed, fill, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
  }
};

inline std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> id;
  id.fill(b);
  return id;
}

inline const std::array<uint8_t, 32> kLocalUid = filled(0xA1);
inline const std::array<uint8_t, 32> kContactUid = filled(0xB2);

inline const key_pair& local_keys() {
  static const key_pair keys(0x01);
  return keys;
}
inline const key_pair& contact_keys() {
  static const key_pair keys(0x02);
  return keys;
}

class core_peer {
 public:
  // Sets up the process-wide core with its pool and both identities.
  static void init() {
    velk_platform_install_defaults();
    velk_platform_set_printf([](const char*, va_list) { return 0; });
    auto& dir = scratch_dir::get();
    dir.enter();
    velk_core* core = velk_core_get();
    core->services = velk_make_idle_services();
    core->seconds = 1000;
    uint8_t seed[32];
    std::memset(seed, 0x11, sizeof seed);
    velk_host_key_from_seed(core, seed);
    std::snprintf(core->host_name, sizeof core->host_name, "%s", "fuzz-host");
    velk_identity_service_load(core);
    velk_core_connection_pool_init(core);
    store(core, kLocalUid, local_keys(), true);
    store(core, kContactUid, contact_keys(), false);
    check(velk_identity_db_save(velk_core_identities(core)) == 0, "the identities are saved");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      files()[entry.path().filename().string()] =
          std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }

  // The loop's step: every queued event handled.
  static void handle_events(velk_core* core) {
    while (const velk_core_event* e = velk_event_pop()) {
      velk_core_event copy = *e;
      velk_core_handle_event(core, &copy);
    }
  }

  // Bytes from the far end of a link that is live: fed to it, processed
  // while it still lives, and the events they raised handled. False when the
  // link was gone before.
  static bool deliver(velk_core* core, velk_tcp_pool* pool, velk_connection* conn, uint32_t cid,
                      const uint8_t* data, size_t length) {
    if (!velk_core_connection_live(core, conn, cid)) return false;
    if (length == 0) return true;
    pool->feed_rx(conn, data, static_cast<int>(length));
    if (velk_core_connection_live(core, conn, cid)) pool->process_data(conn);
    handle_events(core);
    return true;
  }

  // After an input: no events left, the folder and the tables as set up.
  static void restore(velk_core* core) {
    velk_event_queue_reset();
    auto& dir = scratch_dir::get();
    dir.clear();
    for (const auto& [name, content] : files()) dir.write(name.c_str(), content);
    velk_identity_db_reload(velk_core_identities(core));
    velk_core_requests(core)->list.clear();
  }

 private:
  static std::map<std::string, std::vector<uint8_t>>& files() {
    static std::map<std::string, std::vector<uint8_t>> saved;
    return saved;
  }

  static void store(velk_core* core, const std::array<uint8_t, 32>& uid, const key_pair& keys, bool local) {
    velk_identity id;
    std::memcpy(id.uid, uid.data(), 32);
    std::snprintf(id.name, sizeof id.name, "%s", local ? "me" : "contact");
    std::memcpy(id.signers[0].public_key, keys.pub, 32);
    if (local) {
      std::memcpy(id.signers[0].private_key, keys.priv, 64);
      id.signers[0].has_private_key = 1;
    }
    id.signer_count = 1;
    id.has_private_key = local ? 1 : 0;
    velk_identity_store(velk_core_identities(core), &id);
  }
};

}  // namespace velk_fuzz
