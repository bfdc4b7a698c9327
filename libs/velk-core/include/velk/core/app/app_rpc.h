// The "core-from-app" RPC server: the operation table, the dispatch of a
// logged-in app's frames, the "signals" stream and its fan-out, and the
// pushes sent to apps outside any request. Core thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "velk/core/rpc_server.h"

struct velk_core;
struct velk_connection;
struct velk_app_entry;

enum class velk_app_access { admin, open, granted };

// One row of the operation table: the RPC server's entry and its access class.
struct velk_app_op {
  velk_rpc_handler entry;
  velk_app_access access;
};

inline constexpr int kVelkAppOpCount = 71;
inline constexpr int kErrForbidden = 403;
inline constexpr const char* kMsgAdminRequired = "Admin permission required";
inline constexpr const char* kMsgIdentityNotGranted = "Identity not granted";

// The 70 operations in registration order.
const std::array<velk_app_op, kVelkAppOpCount>& velk_app_op_table();

void velk_core_app_rpc_init(velk_core* core);
int velk_core_app_rpc_send(void* req, const uint8_t* data, size_t length);
void velk_core_app_frame(velk_core* core, const uint8_t app_id[32], const uint8_t* frame,
                         size_t length);
void velk_core_service_ready(velk_core* core, const uint8_t app_id[32], const uint8_t* frame,
                             size_t length);
void velk_core_app_rpc_receive(velk_core* core, const uint8_t app_id[32], const uint8_t* frame,
                               size_t length);
void velk_core_app_rpc_drop_app(velk_core* core, velk_app_entry* entry);

void velk_api_signals(velk_rpc_server_req* req, const uint8_t* args, size_t length);

// Fan-out of the signal [name]. A signal about one local identity (`about`)
// goes to the apps that may act for it and to the peers linked for it; one
// about none goes to no peer.
void velk_core_signal_admins(velk_core* core, const char* name);
void velk_core_signal_admins_about(velk_core* core, const char* name, const uint8_t* about);
void velk_core_signal_apps(velk_core* core, const char* name);
void velk_core_signal_apps_about(velk_core* core, const char* name, const uint8_t* about);
void velk_core_signal_app(velk_core* core, const uint8_t wsid[32], const char* name);
// Fan-out of an encoded signal array (signals with a second element).
void velk_core_signal_admins_value(velk_core* core, const uint8_t* value, size_t length,
                                   const uint8_t* about);
void velk_core_signal_app_value(velk_core* core, const uint8_t wsid[32], const uint8_t* value,
                                size_t length);

// The local-service push about `other` to `target`, one per pair of local
// identities on which the two meet.
void velk_core_signal_peer(velk_core* core, const uint8_t target_wsid[32],
                           const velk_app_entry* other, bool online);

// Writable waiters: apps that asked to hear when a connection takes data
// again. Kept beside the connection records, keyed by connection; the pool
// forgets a connection's waiters when it releases it.
void velk_core_mark_writable_waiter(velk_core* core, velk_connection* conn,
                                    const velk_app_entry* entry);
void velk_core_signal_writable(velk_core* core, velk_connection* conn);
void velk_core_forget_writable_waiters(velk_connection* conn);

// The local identities (uids, in list order) come from the identity store;
// until it exists there are none.
using velk_uid = std::array<uint8_t, 32>;
using velk_local_uids_fn = std::vector<velk_uid> (*)(velk_core* core);
void velk_core_set_local_uids_source(velk_local_uids_fn source);
// The (luid, ruid) pairs of local identities, in list order, on which
// `target` is told of `other`: apps of one class, `target` acting for luid
// and `other` for ruid, each reaching the other's identity.
std::vector<std::pair<velk_uid, velk_uid>> velk_core_local_pairs(velk_core* core, const uint8_t target_wsid[32],
                                                                 const velk_app_entry* other);
// {type: "peer", peer: {luid, ruid, rsid, rhid, protocol, type: "N", online}}
// about `other`; the encoded length, 0 when it does not fit.
size_t velk_core_encode_local_peer(velk_core* core, const velk_uid& luid, const velk_uid& ruid,
                                   const velk_app_entry* other, bool online, uint8_t* out, size_t size);
