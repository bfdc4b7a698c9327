/*
 * Fans each named signal out to in-process listeners and, once a target is set, to one RPC
 * endpoint. The state sits behind a shared pointer, which lets const methods such as emit and
 * store_login work on it. Each part has its own lock or atomic, and emit copies what it needs
 * under a lock and calls out only after letting go.
 */
#include "velk/app_base/signal_bus.h"

#include <atomic>
#include <optional>
#include <utility>

#include "velk/base/guarded.h"

namespace velk::app_base {

namespace {
constexpr const char* kListenersPoisoned = "bus listeners poisoned";
constexpr const char* kTargetPoisoned = "bus target poisoned";
}  // namespace

struct SignalBus::State {
  // Nested rather than file-local: a member type from an anonymous namespace
  // draws -Wsubobject-linkage once the file is compiled inside a unity source.
  struct Target {
    std::shared_ptr<sdk::RpcServer> server;
    std::string endpoint;
  };
  Guarded<std::vector<SignalListener>> listeners;
  Guarded<std::optional<Target>> target;
  std::atomic<bool> connected{false};
  Guarded<LoginState> login{LoginState::normal()};
};

SignalBus::SignalBus() : state_(std::make_shared<State>()) {}

void SignalBus::add_listener(SignalListener listener) {
  auto listeners = state_->listeners.lock_or_panic(kListenersPoisoned);
  listeners->push_back(std::move(listener));
}

void SignalBus::add_listener(
    std::function<void(std::string_view, std::span<const cbor::Value>)> listener) {
  add_listener(std::make_shared<const std::function<void(std::string_view,
                                                          std::span<const cbor::Value>)>>(
      std::move(listener)));
}

void SignalBus::set_target(std::shared_ptr<sdk::RpcServer> server, std::string endpoint) {
  std::optional<State::Target> replaced;
  {
    auto target = state_->target.lock_or_panic(kTargetPoisoned);
    // The old target is moved out under the lock but destroyed at the end of the function, so a
    // server whose last handle was here is not torn down while the lock is held.
    replaced = std::exchange(*target, State::Target{server, endpoint});
  }
  // Registration comes after the target is stored, so an emit on another thread may reach the new
  // server before its endpoint is registered.
  server->register_method(endpoint, open_signal_stream);
}

void SignalBus::emit(std::string_view name, std::vector<cbor::Value> args) const {
  std::vector<SignalListener> listeners;
  {
    auto guard = state_->listeners.lock_or_panic(kListenersPoisoned);
    // Working on a copy lets a listener call add_listener or emit itself. A listener added during
    // an emit is first called by the next one.
    listeners = *guard;
  }
  // Listeners run in the order they were added, on the emitting thread. They must come before the
  // args are moved into the wire item below.
  for (const auto& listener : listeners) (*listener)(name, args);

  std::optional<State::Target> target;
  {
    auto guard = state_->target.lock_or_panic(kTargetPoisoned);
    target = *guard;
  }
  if (!target) return;

  // The wire form is one flat array with the name first: emit("x", {1, 2}) sends ["x", 1, 2].
  cbor::Array item;
  item.reserve(args.size() + 1);
  item.push_back(cbor::Value::text(std::string(name)));
  for (auto& arg : args) item.push_back(std::move(arg));
  target->server->emit(target->endpoint, cbor::Value::array(std::move(item)));
}

bool SignalBus::connected() const { return state_->connected.load(); }

void SignalBus::set_connected(bool connected) const { state_->connected.store(connected); }

LoginState SignalBus::login() const {
  auto guard = state_->login.lock();
  // A login lock that cannot be taken reads as the normal state instead of panicking; store_login
  // drops its write in the same case.
  if (!guard) return LoginState::normal();
  return **guard;
}

void SignalBus::store_login(const LoginState& state) const {
  auto guard = state_->login.lock();
  if (guard) **guard = state;
}

void open_signal_stream(sdk::RpcRequest, sdk::Reply reply) {
  cbor::Array ok;
  ok.push_back(cbor::Value::text("ok"));
  reply.signal(cbor::Value::array(std::move(ok)));
}

}  // namespace velk::app_base
