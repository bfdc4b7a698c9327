// The set-up hook and the start behind the window: the first on the
// shell's main thread before its event loop starts, the second on a thread
// of its own while the window shows. Any error ends the process (run_setup
// prints the fatal line); what was created before stays.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <variant>
#include <vector>

#include <velk_endpoints.h>

#include "velk/app_base/app_databases.h"
#include "velk/app_base/core_watch.h"
#include "velk/app_base/debug_endpoints.h"
#include "velk/app_base/ds_endpoints.h"
#include "velk/app_base/render_notifier.h"
#include "velk/app_base/schema_endpoints.h"
#include "velk/app_base/service_startup.h"
#include "velk/app_base/sync_wiring.h"
#include "velk/dashboard/core_ports.h"
#include "velk/dashboard/dashboard_app.h"
#include "velk/dashboard/dashboard_services.h"
#include "velk/dashboard/operations.h"
#include "velk/dashboard/private_state.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/keyslots/keystore.h"
#include "velk/keyslots/secret_bytes.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/sync_runner/change_forwarder.h"

namespace velk::dashboard {

std::vector<std::string> production_core_args(const std::filesystem::path& socket, CorePorts ports) {
  return {"-t", "inproc", "-t", "unix:" + socket.string(), "-p", std::to_string(ports.listen), "-P",
          "-d", std::to_string(ports.dht), "-r", "-s", "-B", VELK_DHT_BOOTSTRAP};
}

DashboardApp::DashboardApp(DashboardOptions options) : options_(std::move(options)) {}

velk::Result<InstanceClaimed, std::string> DashboardApp::claim_instance() {
  const std::filesystem::path socket = app_base::core_socket_path(options_.env);
  const std::filesystem::path state_dir = app_base::core_state_dir(socket, options_.env);
  // A second Velk on this state directory would run a second core over the
  // same files.
  auto claimed = dashboard::claim_instance(socket, state_dir);
  if (!claimed) return err(std::move(claimed).error());
  if (std::holds_alternative<ShownByRunningVelk>(claimed.value())) return InstanceClaimed::kShownByRunning;
  instance_ = std::get<InstanceLock>(std::move(claimed).value());
  keep_state_private(private_state_roots(socket, state_dir, options_.env));
  return InstanceClaimed::kThisRun;
}

velk::Result<void, std::string> DashboardApp::setup(ShellHost& shell) {
  shell_ = &shell;
  enable_start_at_login(shell);
  add_login_entry_icon(options_.env);

  // The page's link exists before the rest of the backend, so the start-up
  // screen can show what start-up waits for.
  server_ = sdk::RpcServer::create();
  bridge_ = std::make_shared<app_base::RpcBridge>(server_, server_->open_session());
  bus_.set_target(server_, "signals");
  health_ = std::make_shared<BackendHealth>(bus_, BackendHealth::Stage::kStarting);
  register_signals(*server_, health_);

  if (auto tray = shell.create_tray(); !tray) return err(std::move(tray).error());
  shell.adjust_main_window();
  if (instance_) instance_->serve([&shell] { shell.present_main_window(); });
  return {};
}

velk::Result<void, std::string> DashboardApp::start() {
  sdk::Executor& runtime = app_base::app_runtime();
  const std::filesystem::path socket = app_base::core_socket_path(options_.env);
  const std::filesystem::path state_dir = app_base::core_state_dir(socket, options_.env);

  const std::filesystem::path data_dir = app_base::app_data_dir(options_.data_dir, options_.env);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return err(ec.message());

  // The Secret Service may ask the user first (a new keyring's password):
  // the page says what it waits for, and that a refusal put the keys in a
  // key file.
  keyslots::set_keystore_watch(
      {[health = health_](bool waiting) {
         health->set(waiting ? BackendHealth::Stage::kWaitingForKeyring : BackendHealth::Stage::kStarting);
       },
       [health = health_](const keyslots::KeySlotError&) { health->note_key_file_fallback(); }});
  auto secrets = app_base::open_app_vault(state_dir, kAppName);
  keyslots::set_keystore_watch({});
  if (!secrets) return err(std::move(secrets).error());

  document::DatabaseKey key = derive_database_key(*secrets.value(), app_base::kRenderedKeyLabel);
  auto rendered = app_base::open_rendered_db(data_dir / "rendered.db", key, runtime);
  keyslots::wipe(std::as_writable_bytes(std::span(key)));
  if (!rendered) return err(std::move(rendered).error());

  std::vector<std::string> core_args;
  if (options_.core_args) {
    core_args = *options_.core_args;
  } else {
    const CorePorts ports = choose_core_ports();
    if (const std::string note = core_ports_note(CorePorts{}, ports); !note.empty()) {
      std::fprintf(stderr, "%s\n", note.c_str());
      health_->note(core_ports_notice(CorePorts{}, ports));
    }
    core_args = production_core_args(socket, ports);
  }
  // Each announcement of a change names its documents to the peers' notices.
  auto peer_changes = std::make_shared<sdk::ChangeForwarder>();
  auto notifier = std::make_shared<app_base::RenderNotifier>(
      rendered.value().renderer, bus_, runtime, sdk::system_clock(),
      [peer_changes](std::vector<document::Hash> roots) { peer_changes->notify(std::move(roots)); });
  app_base::KernelMode kernel = app_base::Embedded{{"dashboard"}, std::move(core_args)};
  // The embedded core is always asked for admin rights; so is an outside one.
  if (options_.outside_core_socket) {
    kernel = app_base::SocketClient{*options_.outside_core_socket, {"dashboard"}, true};
  }
  app_base::ServiceOptions service_options{std::move(kernel), state_dir, kCoreAppName, secrets.value(), notifier};
  auto services = app_base::start_services(std::move(service_options), runtime);
  if (!services) return err(std::move(services).error());

  app_base::register_core_signals(server_, services.value(), "core.signals");
  app_base::start_core_watch(bus_, services.value());
  server_->register_method("core.status", [bus = bus_](sdk::RpcRequest request, sdk::Reply reply) {
    core_status_handler(bus, std::move(request), std::move(reply));
  });
  app_base::register_document_endpoints(*server_, services.value(), bus_);
  app_base::register_sync_stopped(*server_, bus_);
  app_base::register_schema_endpoints(*server_, services.value());
  app_base::register_debug_endpoints(*server_, services.value());
  DashboardContext context{services.value(), rendered.value().connection, bus_, &runtime, options_.mirror, health_};
  context.peer_changes = std::move(peer_changes);
  context_ = start_dashboard_services(server_, std::move(context));

  gate_.open([this](ShellInvocation invocation) { pass_rpc_send(std::move(invocation)); });
  health_->set(BackendHealth::Stage::kReady);
  return {};
}

}  // namespace velk::dashboard
