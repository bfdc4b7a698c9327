#include "velk/shell/run_shell.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_config.h"
#include "channel_hub.h"
#include "ipc_dispatch.h"
#include "main_thread.h"
#include "main_window.h"
#include "shell_host.h"
#include "velk/app_base/service_startup.h"
#include "velk/shell/cant_start_dialog.h"
#include "velk/shell/start_failure_text.h"
#include "velk/shell/window_state.h"

namespace velk::shell {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kShellFailureStatus = 101;

[[noreturn]] void shell_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  app_base::exit_now(kShellFailureStatus);
}

std::string display_variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? fmt::format("{} is unset", name) : fmt::format("{}={}", name, value);
}

// A launch without a display is no fault of the build: say what Velk
// needs, and how to run the core without it.
std::string no_display_message() {
  return fmt::format(
      "[velk] Velk needs a graphical desktop (X11 or Wayland) and cannot open the display ({}, {}), so its "
      "window could not be opened.\n"
      "[velk] To run the peer core alone, without a desktop: scripts/run --core-only",
      display_variable("DISPLAY"), display_variable("WAYLAND_DISPLAY"));
}

struct ContextJob {
  const AssetTable* assets;
  std::unique_ptr<AppConfig> config;
};

// The generated context is made on a thread of its own with a large stack,
// as the shell's builders expect; the entry waits for it at once.
AppConfig make_context(const AssetTable& assets) {
  ContextJob job{&assets, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        pthread_setname_np(pthread_self(), "gen-context");
        auto* job = static_cast<ContextJob*>(data);
        try {
          job->config = std::make_unique<AppConfig>();
          job->config->assets = job->assets;
        } catch (...) {
          job->config.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) shell_failure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.config) shell_failure("the generated context failed during creation");
  return *job.config;
}

// A start that fails once the window exists says why in a dialog too:
// started from a menu or at login, nobody reads standard error. The window
// goes first, so the dialog does not stand over a page that still waits.
void explain_failed_start(MainWindow& window, const std::string& error) {
  window.hide();
  const StartFailureText text = start_failure_text(error);
  show_cant_start_dialog(text.headline, text.details);
}

// The same from another thread: the dialog runs on the main loop, and this
// thread waits until the user has dismissed it.
void explain_failed_start_from_worker(MainWindow& window, const std::string& error) {
  std::promise<void> dismissed;
  on_main_thread([&] {
    explain_failed_start(window, error);
    dismissed.set_value();
  });
  dismissed.get_future().wait();
}

int g_exit_status = 0;

void quit_loop(int status) {
  g_exit_status = status;
  gtk_main_quit();
}

}  // namespace

void apply_rendering_default() { setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0); }

void run_shell(dashboard::ShellApp& app, const AssetTable& assets) {
  apply_rendering_default();

  // Before the single-instance check, which makes the state folder, its
  // lock and its socket: a launch that cannot show a window leaves nothing.
  // The web view draws on X11 or Wayland only; trying the broadway backend
  // as well would make a runtime folder (~/.cache without XDG_RUNTIME_DIR).
  gdk_set_allowed_backends("wayland,x11");
  if (!gtk_init_check(nullptr, nullptr)) shell_failure(no_display_message());

  auto claimed = app.claim_instance();
  if (!claimed) show_cant_start(claimed.error());
  if (claimed.value() == dashboard::InstanceClaimed::kShownByRunning) {
    std::fprintf(stderr, "[velk] Velk is already running; it shows its window\n");
    app_base::exit_now(0);
  }

  static const AppConfig config = make_context(assets);

  register_asset_scheme(*config.assets);
  static MainWindow window(config, window_state_path(config.identifier));
  static ChannelHub channels(window);
  static IpcDispatch dispatch(window, channels, app, config);
  connect_ipc(window, dispatch);
  static DesktopShellHost host(&window, channels, quit_loop);

  app_base::run_setup("Velk", [&] { return app.setup(host); },
                      [](const std::string& error) { explain_failed_start(window, error); });

  // The window first: the rest of start-up may wait for the user (the
  // system keyring's questions), and the page says what it waits for.
  window.show();
  window.focus();
  std::thread([&app] {
    app_base::run_setup("Velk", [&app] { return app.start(); },
                        [](const std::string& error) { explain_failed_start_from_worker(window, error); });
  }).detach();
  gtk_main();
  app_base::exit_now(g_exit_status);
}

}  // namespace velk::shell
