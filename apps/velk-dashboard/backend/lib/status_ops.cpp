// What the web UI learns about the backend itself; every handler answers
// inside the call and none of them talks to the core.
#include "velk/core/core.h"
#include "velk/dashboard/backend_health.h"
#include "velk/dashboard/operations.h"

namespace velk::dashboard {

namespace {

cbor::Value status_text(const char* s) { return cbor::Value::text(s); }

}  // namespace

void core_status_handler(const app_base::SignalBus& bus, sdk::RpcRequest, sdk::Reply reply) {
  cbor::Map m;
  m.emplace_back(status_text("connected"), cbor::Value::boolean(bus.connected()));
  const app_base::LoginState login = bus.login();
  m.emplace_back(status_text("login"), cbor::Value::text(std::string(login.name())));
  if (login.kind == app_base::LoginState::Kind::Denied) {
    m.emplace_back(status_text("reason"), cbor::Value::text(login.reason));
  }
  reply.ok(cbor::Value::map(std::move(m)));
}

void register_signals(sdk::RpcServer& server, std::shared_ptr<BackendHealth> health) {
  // The request stays open on the "signals" endpoint: every later bus signal
  // (a change of health among them) reaches it through the bus's target. The
  // backend never finishes it.
  server.register_method("signals", [health = std::move(health)](sdk::RpcRequest, sdk::Reply reply) {
    reply.signal(cbor::Value::array({status_text("ok")}));
    reply.signal(cbor::Value::array({status_text("backend.health"), health->report_for_new_stream()}));
  });
}

void register_kernel_version(sdk::RpcServer& server) {
  server.register_method("kernel.version", [](sdk::RpcRequest, sdk::Reply reply) {
    reply.ok(cbor::Value::text(VELK_CORE_VERSION_STRING()));
  });
}

void register_introduction_requests(sdk::RpcServer& server) {
  server.register_method("introduction.requests",
                         [](sdk::RpcRequest, sdk::Reply reply) { reply.ok(cbor::Value::array()); });
}

}  // namespace velk::dashboard
