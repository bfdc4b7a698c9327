// DashboardApp: the dashboard backend behind the desktop shell.
// claim_instance() is the single-instance check on the core's socket and
// state directory, made before set-up. setup() is the main-thread part of
// set-up (start at login, the web UI's RPC server and bridge with its health
// stream, the tray, the window); start() wires the rest of the backend
// together behind a window that already shows (vault, rendered.db, the
// embedded core, the generic and dashboard operations). invoke() is the
// dispatcher of the page's three commands; until start() is done it holds
// the page's requests, all but the health stream. Each runs once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/app_base/core_location.h"
#include "velk/app_base/signal_bus.h"
#include "velk/app_base/ui_bridge.h"
#include "velk/dashboard/backend_health.h"
#include "velk/dashboard/core_ports.h"
#include "velk/dashboard/dashboard_context.h"
#include "velk/dashboard/shell_seam.h"
#include "velk/dashboard/single_instance.h"
#include "velk/dashboard/startup_gate.h"
#include "velk/sdk/rpc_server.h"

namespace velk::dashboard {

inline constexpr const char* kAppName = "Velk";
inline constexpr const char* kCoreAppName = "Dashboard";
// The target of the set-up's records on the logging facade.
inline constexpr const char* kDashboardLogTarget = "velk_dashboard";

struct DashboardOptions {
  // The core's arguments after its program name; absent: the program's own
  // (in-process and Unix-socket transports, ports 38001 and 6882 or free
  // ones when those are taken, relay, incoming connections, the configured
  // DHT bootstrap node).
  std::optional<std::vector<std::string>> core_args;
  app_base::EnvLookup env = app_base::process_env();
  // The shell's per-user data directory for the application.
  app_base::DataDirResolver data_dir = [] { return std::optional<std::filesystem::path>(); };
  MirrorHooks mirror;
  // Tests only: link to a core already listening at this Unix socket instead
  // of embedding one, so a test can end that core and start it again and
  // watch the link return. The program never sets it.
  std::optional<std::filesystem::path> outside_core_socket;
};

// The program's core arguments for the socket at `socket`, listening on
// `ports`.
std::vector<std::string> production_core_args(const std::filesystem::path& socket, CorePorts ports);

class DashboardApp final : public ShellApp {
 public:
  explicit DashboardApp(DashboardOptions options);

  // Holds the claim until the process ends; a won claim also narrows the
  // state folder's modes (keep_state_private).
  velk::Result<InstanceClaimed, std::string> claim_instance() override;
  velk::Result<void, std::string> setup(ShellHost& shell) override;
  velk::Result<void, std::string> start() override;
  bool invoke(ShellInvocation invocation) override;

  // After setup: what the commands and tests reach.
  const std::shared_ptr<app_base::RpcBridge>& bridge() const { return bridge_; }
  const SharedContext& context() const { return context_; }

 private:
  // Hands one rpc_send on to the bridge, on a job of its own.
  void pass_rpc_send(ShellInvocation invocation);

  DashboardOptions options_;
  ShellHost* shell_ = nullptr;
  // This run's claim on the state directory, held until the process ends.
  std::optional<InstanceLock> instance_;
  // The managed state: set once by setup, read by every command.
  std::shared_ptr<app_base::RpcBridge> bridge_;
  std::shared_ptr<sdk::RpcServer> server_;
  app_base::SignalBus bus_;
  std::shared_ptr<BackendHealth> health_;
  StartupGate gate_;
  // Set once by start.
  SharedContext context_;
};

// Step 1 of set-up: has the shell enable start at login. A failure is not
// worth stopping for: a warning record "autostart enable failed: {}" on the
// logging facade, and set-up goes on.
void enable_start_at_login(ShellHost& shell);

// Step 2 of set-up: gives the start-at-login entry under the configuration
// directory its icon line. Every failure is silent.
void add_login_entry_icon(const app_base::EnvLookup& env);

// "[webui:{level}] {msg}[ {args}]" for a webui_log body.
std::string webui_log_line(const nlohmann::json& body);

}  // namespace velk::dashboard
