// Sync inside the app base: start_sync starts the runner and lets
// "sync.trigger_pull" on the bus ask it to pull; stops met by pullers become
// "sync.error" and "sync.stopped" signals; the RPC method "sync.stopped"
// answers the list carried by the latest "sync.stopped" signal.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/app_base/service_startup_types.h"
#include "velk/app_base/signal_bus.h"
#include "velk/cbor/value.h"
#include "velk/base/guarded.h"
#include "velk/sdk/rpc_server.h"
#include "velk/sdk/sync/tree_stops.h"
#include "velk/sdk/sync_runner/sync_runner.h"

namespace velk::app_base {

// {luid, root, peer, uid, signerId (null when absent)}.
cbor::Value stop_report_map(const sdk::sync::SyncStopReport& report);
// {kind: "unknownSigner", then the entries of stop_report_map}.
cbor::Value sync_error_map(const sdk::sync::SyncStopReport& report);

// The default on_error / on_stopped: "sync.error" with one map, "sync.stopped"
// with the array of maps in list order.
void emit_sync_error(const SignalBus& bus, sdk::sync::SyncStopReport report);
void emit_sync_stopped(const SignalBus& bus, std::vector<sdk::sync::SyncStopReport> reports);

// Bus listener: a "sync.trigger_pull" whose first argument is a byte string
// pulls on every session of that identity; anything else is ignored.
void on_sync_trigger_pull(sdk::SyncEngine& engine, std::string_view name,
                          std::span<const cbor::Value> args);

// The value that the latest "sync.stopped" signal carried; the empty array
// before the first.
using LastStopCell = Guarded<cbor::Value>;
void on_sync_stopped(LastStopCell& cell, std::string_view name, std::span<const cbor::Value> args);
void rpc_sync_stopped(LastStopCell& cell, sdk::RpcRequest request, sdk::Reply reply);

// Starts the runner for `app_name` unless the services have no core link
// (then nothing happens and nothing is returned). Fills an absent runtime
// with app_runtime() and absent on_error / on_stopped with the bus emitters.
std::optional<sdk::SyncRunner> start_sync(const AppServices& services, SignalBus bus,
                                          const std::string& app_name, sdk::SyncOptions options);

// Keeps the last "sync.stopped" value and serves it as the method
// "sync.stopped" (replacing an earlier handler of that name).
void register_sync_stopped(sdk::RpcServer& server, SignalBus bus);

}  // namespace velk::app_base
