// The application's live view of its link to the core: the login state
// copied onto the signal bus ("core.login"), a relay thread that re-emits
// every core signal on the bus ("core.connected" as its subscription comes
// and goes), and the RPC method that streams the core's signals to one
// caller. Set-up order: register_core_signals, SignalBus::set_target,
// start_core_watch.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "velk/app_base/service_startup_types.h"
#include "velk/app_base/signal_bus.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/rpc_client.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

inline constexpr std::chrono::seconds kSubscribeRetry{1};
inline constexpr const char* kKernelUnavailable = "kernel unavailable";

// Announces the cell's current state at once, listens for its changes, then
// starts the detached relay thread. `clock` paces the subscribe retries.
void start_core_watch(const SignalBus& bus, SharedAppServices services,
                      std::shared_ptr<sdk::Clock> clock = sdk::system_clock());

// Stores the state in the bus's CoreState and emits "core.login" [name].
void on_core_login(const SignalBus& bus, const LoginState& state);

// The relay thread's body: returns only when the services have no usable
// core link (after emitting "core.error" ["kernel unavailable"]).
void relay_core_signals(const SignalBus& bus, const SharedAppServices& services, sdk::Clock& clock);

// Registers `name` ("core.signals"): each call gets a thread of its own
// running stream_core_signals.
void register_core_signals(const std::shared_ptr<sdk::RpcServer>& server, SharedAppServices services,
                           const std::string& name, std::shared_ptr<sdk::Clock> clock = sdk::system_clock());

// One caller's stream: ["core.connected", false], ["core.connected", true],
// then [name, args...] per core signal, again from the start after each end
// of the core's stream. Ends with error 500 "kernel unavailable".
void stream_core_signals(const sdk::Reply& reply, const SharedAppServices& services, sdk::Clock& clock);

// A subscription to the core's "signals", retried every second while the
// request cannot be sent; none when there is no usable core link. The app
// mutex is held for each subscribe call only.
std::optional<sdk::SignalStream> subscribe_core_signals(const AppServices& services, sdk::Clock& clock);

}  // namespace velk::app_base
