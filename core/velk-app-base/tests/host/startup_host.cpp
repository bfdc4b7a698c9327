// Start-up host: runs start_services in Embedded mode in a process of its
// own (the core is one per process), then reports what it sees on stdout:
//   velk-app-base-startup-host <state dir> <core arguments...>
// Lines: "cwd=<dir>", "login=<name>", "identities=<count>", with
// VELK_STARTUP_HOST_CUT_LINK "identities after the cut=<count>", "connected",
// or "error=<text>" when start-up fails. Ends with exit_now.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/app_base/core_watch.h"
#include "velk/app_base/service_startup.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/platform.h"
#include "velk/keyslots/app_vault.h"

using namespace velk;
using namespace velk::app_base;

int main(int argc, char** argv) {
  // As the desktop program does: before any file is opened.
  if (!velk_platform_fill_standard_descriptors()) return 1;
  if (argc < 2) return 2;
  const std::filesystem::path state_dir = argv[1];
  std::vector<std::string> core_args(argv + 2, argv + argc);

  auto secrets = keyslots::AppVault::unlock(state_dir, "Velk");
  if (!secrets) {
    std::printf("error=%s\n", secrets.error().c_str());
    std::fflush(stdout);
    exit_now(3);
  }
  ServiceOptions options{Embedded{{"dashboard"}, core_args}, state_dir, "Dashboard", secrets.value(), nullptr};
  auto started = start_services(std::move(options), app_runtime());
  if (!started) {
    std::printf("error=%s\n", started.error().c_str());
    std::fflush(stdout);
    exit_now(3);
  }
  const auto& services = started.value();
  std::printf("cwd=%s\n", std::filesystem::current_path().c_str());
  std::printf("login=%s\n", std::string(services->login->get()->name()).c_str());
  {
    auto link = services->kernel->lock();
    auto identities = (*link.value())->identity_list();
    if (identities) {
      std::printf("identities=%zu\n", identities.value().size());
    } else {
      std::printf("identities error=%s\n", identities.error().message().c_str());
    }
  }

  // VELK_STARTUP_HOST_CUT_LINK set: the in-process stream is cut as a read
  // error would end it, and the link must come back on the core's socket.
  if (std::getenv("VELK_STARTUP_HOST_CUT_LINK") != nullptr) {
    ::shutdown(velk_inproc_app_fd(0), SHUT_RDWR);
    bool back = false;
    for (int i = 0; i < 150 && !back; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto link = services->kernel->lock();
      auto identities = (*link.value())->identity_list();
      if (identities) {
        std::printf("identities after the cut=%zu\n", identities.value().size());
        back = true;
      }
    }
    if (!back) std::printf("no core calls after the cut\n");
  }

  SignalBus bus;
  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;
  bus.add_listener([&](std::string_view name, std::span<const cbor::Value> args) {
    if (name != "core.connected" || args.empty() || !args[0].is_bool() || !args[0].as_bool()) return;
    std::lock_guard lock(mutex);
    connected = true;
    cv.notify_all();
  });
  start_core_watch(bus, services);
  {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return connected; })) std::printf("connected\n");
  }
  std::fflush(stdout);
  exit_now(0);
}
