// What an app is shown of its peers and what is shown of it, taken before
// its grants or contact settings change so that what the change takes away
// is withdrawn after it: "peer" pushes with online false to the app and to
// the local apps it met, offline items on the far cores' "peers" requests.
// Core thread only.
#pragma once

#include <cstdint>
#include <vector>

struct velk_core;
struct velk_rpc_server_req;

struct velk_app_presence {
  struct push {
    std::vector<uint8_t> target;  // wsid of the app that was told
    std::vector<uint8_t> offline;  // the push that withdraws it
    bool operator==(const push&) const = default;
  };
  std::vector<push> pushes;
  std::vector<velk_rpc_server_req*> announced;  // open "peers" requests of the far cores
};

velk_app_presence velk_app_presence_of(velk_core* core, const uint8_t wsid[32]);
// Withdraws what `before` held and the app's presence now does not.
void velk_app_presence_withdraw(velk_core* core, const uint8_t wsid[32], const velk_app_presence& before);
