// velk-app-probe SOCKET_PATH [--watch | --ask-identity]: logs in to the core
// as the app "probe" (credential in its vault under $VELK_APPS_DIR), prints
// each login state as "login: <state>", then one line per identity it may
// see. With --watch it stays and prints "link down" / "link up" as the link
// changes. With --ask-identity it first asks the owner, through an admin
// request of type "identity", for an identity to use, waits for the answer
// and prints "identity request: granted" or "identity request: refused
// (<message>)" (exit code 3) before the list.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "velk/sdk/app.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// Exit code of a refused identity request.
constexpr int kRefused = 3;

// Sends "admin.request" ["identity"] and reads the app's signals until the
// owner's answer to that request arrives; nothing when the link ends first.
std::optional<bool> ask_for_identity(velk::sdk::App& app, std::string& message) {
  using namespace velk;
  // Subscribed before asking: the answer goes to the app's first "signals"
  // stream, and an answer sent before the stream exists would be lost.
  auto sub = app.rpc()->subscribe("signals", cbor::Value::array());
  if (!sub) {
    message = sub.error().message();
    return std::nullopt;
  }
  sdk::SignalStream signals(std::move(sub).value());
  auto asked = app.rpc()->request("admin.request", cbor::Value::array({cbor::Value::text("identity")}));
  if (!asked) {
    message = "admin.request: " + asked.error().message();
    return std::nullopt;
  }
  const cbor::Value* id = asked->find("id");
  if (id == nullptr || !id->is_integer()) {
    message = "admin.request: the answer names no request id: " + cbor::diagnostic(*asked);
    return std::nullopt;
  }
  std::printf("identity request: asked (id %lld)\n", static_cast<long long>(id->as_integer()));
  while (auto signal = signals.next()) {
    if (signal->first != "admin.response" || signal->second.empty()) continue;
    const cbor::Value& answer = signal->second.front();
    const cbor::Value* answered = answer.find("id");
    if (answered == nullptr || !answered->is_integer() || answered->as_integer() != id->as_integer()) continue;
    const cbor::Value* text = answer.find("message");
    message = text != nullptr && text->is_text() ? text->as_text() : "";
    const cbor::Value* success = answer.find("success");
    return success != nullptr && success->is_bool() && success->as_bool();
  }
  message = "the link ended before the owner answered";
  return std::nullopt;
}

const char* state_name(velk::sdk::HandshakeStatus::Kind k) {
  using K = velk::sdk::HandshakeStatus::Kind;
  switch (k) {
    case K::Pending: return "pending";
    case K::Approved: return "approved";
    case K::Denied: return "denied";
    case K::CoreKeyChanged: return "core key changed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velk::sdk;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool watch = argc == 3 && std::strcmp(argv[2], "--watch") == 0;
  const bool ask_identity = argc == 3 && std::strcmp(argv[2], "--ask-identity") == 0;
  if (argc < 2 || argc > 3 || (argc == 3 && !watch && !ask_identity)) {
    std::fprintf(stderr, "usage: velk-app-probe SOCKET_PATH [--watch | --ask-identity]\n");
    return 2;
  }
  const std::string path = argv[1];

  bool approved_printed = false;
  ConnectOptions options;
  options.on_status = std::make_shared<StatusCallback>([&](const HandshakeStatus& s) {
    std::printf("login: %s\n", state_name(s.kind));
    if (s.kind == HandshakeStatus::Kind::Approved) approved_printed = true;
  });
  auto app = App::connect_socket(path, "probe", std::move(options));
  if (!app) {
    std::fprintf(stderr, "velk-app-probe: %s\n", app.error().message().c_str());
    return 1;
  }
  if (!approved_printed) std::printf("login: approved\n");

  if (ask_identity) {
    std::string message;
    const auto granted = ask_for_identity(**app, message);
    if (!granted) {
      std::fprintf(stderr, "velk-app-probe: %s\n", message.c_str());
      return 1;
    }
    if (!*granted) {
      std::printf("identity request: refused (%s)\n", message.c_str());
      return kRefused;
    }
    std::printf("identity request: granted\n");
  }

  auto identities = (*app)->identity_list();
  if (!identities) {
    std::fprintf(stderr, "velk-app-probe: identity.list: %s\n", identities.error().message().c_str());
    return 1;
  }
  for (const auto& id : *identities) {
    std::printf("identity: %s %s\n", hex_encode(id.uid).c_str(), id.name.value_or("").c_str());
  }
  if (!watch) return 0;

  // Only the watch loop looks at the flag: until here Ctrl-C and SIGTERM
  // end the probe at once, also while the login waits for the owner.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (stop_requested == 0) {
    auto event = (*app)->events().recv_for(std::chrono::milliseconds(100));
    if (!event) {
      if ((*app)->events().finished()) return 1;  // the link gave up (denied, key changed)
      continue;
    }
    if (event->kind == AppEvent::Kind::LinkDown) std::printf("link down\n");
    if (event->kind == AppEvent::Kind::LinkUp) std::printf("link up\n");
  }
  return 0;
}
