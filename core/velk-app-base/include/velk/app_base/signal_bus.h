// SignalBus: the application's in-process fan-out of named signals. A
// signal (a name and CBOR arguments) goes to every listener in registration
// order, then to every open request of the RPC endpoint set as the target,
// as one stream item [name, args...]. The bus also carries the application's
// CoreState (connected flag, login state), written only by the core watch.
//
// A handle: copies share one state. Any thread may emit, add listeners or
// read the core state. No bus lock is held while a listener or the server
// runs, so a listener may emit or add listeners itself.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/app_base/login_state.h"
#include "velk/cbor/value.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

using SignalListener =
    std::shared_ptr<const std::function<void(std::string_view, std::span<const cbor::Value>)>>;

class SignalBus {
 public:
  // No listeners, no target, not connected, login Normal.
  SignalBus();

  // Appends a listener; listeners live as long as the bus.
  void add_listener(SignalListener listener);
  void add_listener(std::function<void(std::string_view, std::span<const cbor::Value>)> listener);

  // Makes `endpoint` of `server` the target (replacing an earlier one) and
  // registers open_signal_stream on the server under that name.
  void set_target(std::shared_ptr<sdk::RpcServer> server, std::string endpoint);

  // Listeners first, then the target. Delivery failures are not reported.
  // Panics with "bus listeners poisoned" / "bus target poisoned".
  void emit(std::string_view name, std::vector<cbor::Value> args = {}) const;

  // CoreState. `login()` gives Normal when its lock is poisoned;
  // `store_login` then stores nothing.
  bool connected() const;
  void set_connected(bool connected) const;
  LoginState login() const;
  void store_login(const LoginState& state) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The handler set_target registers: one item ["ok"], and the request stays
// open to receive every later signal.
void open_signal_stream(sdk::RpcRequest request, sdk::Reply reply);

}  // namespace velk::app_base
