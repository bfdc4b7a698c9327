// velk-app-probe SOCKET_PATH [--watch]: logs in to the core as the app
// "probe" (credential in its vault under $VELK_APPS_DIR), prints each login
// state as "login: <state>", then one line per identity it may see. With
// --watch it stays and prints "link down" / "link up" as the link changes.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "velk/sdk/app.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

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
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--watch") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: velk-app-probe SOCKET_PATH [--watch]\n");
    return 2;
  }
  const std::string path = argv[1];
  const bool watch = argc == 3;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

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

  auto identities = (*app)->identity_list();
  if (!identities) {
    std::fprintf(stderr, "velk-app-probe: identity.list: %s\n", identities.error().message().c_str());
    return 1;
  }
  for (const auto& id : *identities) {
    std::printf("identity: %s %s\n", hex_encode(id.uid).c_str(), id.name.value_or("").c_str());
  }
  if (!watch) return 0;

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
