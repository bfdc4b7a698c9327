// What the service start-up takes and what it gives: how to reach the core,
// the options of start_services, and AppServices, the shared result every
// endpoint, the core watch and sync hold.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velk/app_base/login_state.h"
#include "velk/document/hooks.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store.h"
#include "velk/keyslots/app_secrets.h"
#include "velk/sdk/signing.h"

namespace velk::app_base {

using sdk::KernelLink;

// Run the core inside this process on its own thread and talk to it over
// in-process slot 0. Without `args` the core gets the default list.
struct Embedded {
  std::vector<std::string> protocols;
  std::optional<std::vector<std::string>> args;
};

// A core runs elsewhere; talk to it over its Unix socket.
struct SocketClient {
  std::filesystem::path socket;
  std::vector<std::string> protocols;
  bool admin = false;
};

using KernelMode = std::variant<Embedded, SocketClient>;

struct ServiceOptions {
  KernelMode kernel;
  std::filesystem::path state_dir;
  // The embedded core's program name, the name in the app's hello and in
  // start-up lines.
  std::string name;
  keyslots::SharedAppSecrets secrets;
  std::shared_ptr<document::RenderHandler> renderer;  // optional
};

// Everything below the application's RPC server. Lives until the process
// ends; shared by reference counting.
struct AppServices {
  std::filesystem::path state_dir;
  std::shared_ptr<document::DocumentStore> store;
  std::shared_ptr<LoginCell> login;
  std::shared_ptr<KernelLink> kernel;        // absent (null) without a core link
  keyslots::SharedAppSecrets secrets;        // absent (null) until start-up fills it
  std::shared_ptr<document::sqlite::SqlitePersistence> persistence;
};

using SharedAppServices = std::shared_ptr<AppServices>;

}  // namespace velk::app_base
