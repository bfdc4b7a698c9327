// The fuzzer entry points of a target that plays another core. The target
// defines play_peer_input(); the core context is set up once
// (core_peer::init), and after every input it is put back as it was
// (core_peer::restore), so that no run sees what an earlier one did.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_peer.h"

// One input against the core; the target's own checks run inside.
void play_peer_input(velk_core* core, velk_tcp_pool* pool, const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::core_peer::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_core* core = velk_core_get();
  play_peer_input(core, velk_core_tcp_pool(core), data, size);
  velk_fuzz::core_peer::restore(core);
  return 0;
}
