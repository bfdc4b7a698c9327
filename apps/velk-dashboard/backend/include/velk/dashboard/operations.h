// The dashboard's RPC operations, registered on the web UI's server by
// start_dashboard_services in the order of its table. Operations marked
// "task" answer from a job of their own; the rest answer inside the call.
#pragma once

#include <memory>
#include <string>

#include "velk/app_base/signal_bus.h"
#include "velk/dashboard/dashboard_context.h"
#include "velk/sdk/rpc_server.h"

namespace velk::dashboard {

// "core.status": {connected, login, reason (denied only)}.
void core_status_handler(const app_base::SignalBus& bus, sdk::RpcRequest request, sdk::Reply reply);

// "signals", "kernel.version", "introduction.requests" (at once). The
// signals stream opens with ["ok"] and ["backend.health", the health's
// report].
void register_signals(sdk::RpcServer& server, std::shared_ptr<BackendHealth> health);
void register_kernel_version(sdk::RpcServer& server);
void register_introduction_requests(sdk::RpcServer& server);

// The nine core operations forwarded under their own names, and "velk".
void register_forwarded_core_ops(sdk::RpcServer& server, const SharedContext& ctx);
void register_velk(sdk::RpcServer& server, const SharedContext& ctx);

// "schema.temporal", "identity.get", "identity.list".
void register_schema_temporal(sdk::RpcServer& server, const SharedContext& ctx);
void register_identity_get(sdk::RpcServer& server, const SharedContext& ctx);
void register_identity_list(sdk::RpcServer& server, const SharedContext& ctx);

void register_identity_create(sdk::RpcServer& server, const SharedContext& ctx);

// "request.list", "request.accept", "request.decline".
void register_request_ops(sdk::RpcServer& server, const SharedContext& ctx);

// "contact.remove" [uid]: the owner removes a contact on every device of
// theirs (CoreMirror::remove_contact); answers the core's "identity.remove".
void register_contact_remove(sdk::RpcServer& server, const SharedContext& ctx);

// "contact.learnt" [luid]: contacts this device's core learnt from the
// owner's documents and that have not linked with it since.
void register_contacts_learnt(sdk::RpcServer& server, const SharedContext& ctx);

// "joinWindow.open", "joinWindow.close", "joinWindow.list".
void register_join_window_ops(sdk::RpcServer& server, const SharedContext& ctx);

// Registers `name` so that each request runs `body(args, reply)` as a job.
void register_task(sdk::RpcServer& server, const std::string& name, const SharedContext& ctx,
                   std::function<void(const DashboardContext&, const cbor::Value&, const sdk::Reply&)> body);

}  // namespace velk::dashboard
