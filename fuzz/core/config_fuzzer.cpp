// velk.conf as the core reads it at start-up. A file that loads must leave
// every field within its size, a host key that matches its seed, and must
// survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "stored_file.h"
#include "velk/core/config.h"
#include "velk/core/config_format.h"
#include "velk/core/core.h"
#include "velk/core/ed25519.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

using velk_fuzz::check;
using velk_fuzz::idle_core;
using velk_fuzz::terminated;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::quiet_core_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_fuzz::stored_file file(velk_conf::kFileName, data, size);
  auto core = idle_core();
  // Any status but 0 means the file was refused, and the run ends with nothing more checked.
  const int status = velk_core_config_load(core.get());
  if (status == 0) {
    check(terminated(core->host_name, sizeof core->host_name), "host name fits its field");
    // The lower bound matters as well: a negative count would make the loop below skip every relay
    // without a complaint.
    check(core->relay_endpoint_count >= 0 && core->relay_endpoint_count <= kVelkMaxRelayEndpoints,
          "relay count within its limit");
    for (int i = 0; i < core->relay_endpoint_count; ++i) {
      check(terminated(core->relay_endpoints[i], kVelkRelayEndpointSize), "relay fits its field");
    }
    // The key pair is derived again from the stored seed and its public half compared with
    // host_id. The private half is produced just because the call fills both. Without a host key
    // there is no seed to check against.
    if (core->host_key_present) {
      uint8_t id[32], key[64];
      ed25519_create_keypair(id, key, core->host_seed);
      check(memcmp(id, core->host_id, 32) == 0, "the host id is the seed's public key");
    }
    // Success is a positive result here, while the load reports it as 0.
    check(velk_core_config_save(core.get()) > 0, "a loaded configuration can be saved");
    // A second core is used so that matching fields must come from the saved file and cannot be
    // left over from the first load.
    auto again = idle_core();
    check(velk_core_config_load(again.get()) == 0, "a saved configuration loads");
    check(again->host_key_present == core->host_key_present &&
              memcmp(again->host_id, core->host_id, 32) == 0 &&
              strcmp(again->host_name, core->host_name) == 0,
          "host key and name survive a save");
  }
  return 0;
}
