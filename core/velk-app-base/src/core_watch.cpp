/*
 * Relays the core's signals to the local bus and to RPC callers, on detached threads.
 * start_core_watch hooks login changes to the bus and starts relay_core_signals;
 * register_core_signals gives each request its own thread and subscription through
 * stream_core_signals. Both loops announce that there is no connection, wait in
 * subscribe_core_signals, announce the connection, then forward signals until the stream ends and
 * start over. They finish with kKernelUnavailable once no link is left. The threads share
 * ownership of the services and clock they use.
 */
#include "velk/app_base/core_watch.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace velk::app_base {

namespace {

constexpr const char* kConnected = "core.connected";

// Threads of the watch end quietly on a failure rather than the process.
template <typename F>
void start_detached(F body) {
  // An exception that left the thread's function would call std::terminate, so the handlers
  // enclose the whole body.
  std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[core-watch] thread stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[core-watch] thread stopped\n");
    }
  }).detach();
}

cbor::Value stream_item(const std::string& name, std::vector<cbor::Value> args) {
  std::vector<cbor::Value> item;
  item.reserve(args.size() + 1);
  item.push_back(cbor::Value::text(name));
  for (auto& arg : args) item.push_back(std::move(arg));
  return cbor::Value::array(std::move(item));
}

}  // namespace

std::optional<sdk::SignalStream> subscribe_core_signals(const AppServices& services, sdk::Clock& clock) {
  for (;;) {
    if (!services.kernel) return std::nullopt;
    std::optional<Result<sdk::Subscription, sdk::SdkError>> subscribed;
    {
      // The lock covers the link check and the subscribe call, and is released before the sleep so
      // that others can use the link between tries.
      auto guard = services.kernel->lock();
      if (!guard || !*guard.value()) return std::nullopt;
      subscribed.emplace((*guard.value())->rpc()->subscribe("signals", cbor::Value::array({})));
    }
    if (subscribed->ok()) return sdk::SignalStream(std::move(*subscribed).value());
    clock.sleep_for(kSubscribeRetry);
  }
}

void on_core_login(const SignalBus& bus, const LoginState& state) {
  // Stored first, so that a listener reacting to the signal finds the new state on the bus.
  bus.store_login(state);
  bus.emit("core.login", {cbor::Value::text(std::string(state.name()))});
}

void start_core_watch(const SignalBus& bus, SharedAppServices services, std::shared_ptr<sdk::Clock> clock) {
  // A poisoned cell registers nothing and announces nothing.
  services->login->listen([bus](const LoginState& state) { on_core_login(bus, state); });
  start_detached([bus, services = std::move(services), clock = std::move(clock)] {
    relay_core_signals(bus, services, *clock);
  });
}

void relay_core_signals(const SignalBus& bus, const SharedAppServices& services, sdk::Clock& clock) {
  for (;;) {
    // Runs on the first pass and again after a stream ends, so listeners see false before each
    // wait for a subscription.
    bus.set_connected(false);
    bus.emit(kConnected, {cbor::Value::boolean(false)});
    auto stream = subscribe_core_signals(*services, clock);
    if (!stream) break;
    bus.set_connected(true);
    bus.emit(kConnected, {cbor::Value::boolean(true)});
    while (auto signal = stream->next()) bus.emit(signal->first, std::move(signal->second));
  }
  bus.emit("core.error", {cbor::Value::text(kKernelUnavailable)});
}

void register_core_signals(const std::shared_ptr<sdk::RpcServer>& server, SharedAppServices services,
                           const std::string& name, std::shared_ptr<sdk::Clock> clock) {
  server->register_method(name, [services = std::move(services), clock = std::move(clock)](
                                    sdk::RpcRequest, sdk::Reply reply) {
    // The stream can run for as long as the link lasts, so it gets its own thread and the handler
    // returns at once.
    start_detached([reply = std::move(reply), services, clock] { stream_core_signals(reply, services, *clock); });
  });
}

void stream_core_signals(const sdk::Reply& reply, const SharedAppServices& services, sdk::Clock& clock) {
  for (;;) {
    reply.signal(stream_item(kConnected, {cbor::Value::boolean(false)}));
    auto stream = subscribe_core_signals(*services, clock);
    if (!stream) break;
    reply.signal(stream_item(kConnected, {cbor::Value::boolean(true)}));
    while (auto signal = stream->next()) reply.signal(stream_item(signal->first, std::move(signal->second)));
  }
  reply.error(500, kKernelUnavailable);
}

}  // namespace velk::app_base
