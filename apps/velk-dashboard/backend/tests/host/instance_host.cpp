// One launch of the dashboard for the single-instance tests:
//   velk-dashboard-instance-host claim|launch <root>
// Claims the instance for the socket <root>/run/core.sock as the program
// entry does; "claim" then only answers later launches, "launch" sets the
// backend up with an offline core. Prints "running" (and holds the
// instance until its standard input closes, printing "show" each time a
// later launch asks for the window); or "shown" and exits 0 when a running
// one was asked to show its window; or "refused" or the fatal line and
// exits 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "offline_backend.h"
#include "velk/app_base/service_startup.h"
#include "velk/core/platform.h"
#include "velk/dashboard/dashboard_app.h"

using namespace velk;
using namespace velk::dashboard;

namespace {

class QuietShell final : public ShellHost {
 public:
  std::optional<UiChannelSink> channel(std::string_view) override { return std::nullopt; }
  velk::Result<void, std::string> enable_autostart() override { return {}; }
  velk::Result<void, std::string> create_tray() override { return {}; }
  void adjust_main_window() override {}
  void present_main_window() override {
    std::printf("show\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // As the desktop program does: before any file is opened.
  if (!velk_platform_fill_standard_descriptors()) return 1;
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  DashboardApp app(testing::offline_backend(root));
  auto claimed = app.claim_instance();
  if (!claimed) {
    std::printf("refused\n");
    std::fprintf(stderr, "[velk] refusing to start: %s\n", claimed.error().c_str());
    std::fflush(stdout);
    app_base::exit_now(1);
  }
  if (claimed.value() == InstanceClaimed::kShownByRunning) {
    std::printf("shown\n");
    std::fflush(stdout);
    app_base::exit_now(0);
  }
  QuietShell shell;
  if (mode == "launch") {
    app_base::run_setup(kAppName, [&] { return testing::setup_and_start(app, shell); });
  } else {
    app_base::run_setup(kAppName, [&] { return app.setup(shell); });
  }
  std::printf("running\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  app_base::exit_now(0);
}
