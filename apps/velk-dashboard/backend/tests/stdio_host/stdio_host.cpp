// The real dashboard backend behind the web UI's browser test host, which
// stands in for the desktop shell: page commands arrive as JSON lines on
// standard input, answers and channel frames leave as JSON lines on standard
// output (the protocol is described at the top of the web UI's
// test-host/host.mjs). The embedded core runs offline.
//   velk-dashboard-stdio-host <parent folder> [<run folder name>]
//                             [--outside-core=<socket>] [--desktop-core]
// Each run gets a fresh folder of its own inside the parent, unless a run
// folder is named: that one is reopened (made when missing), so a device can
// be stopped and started again on the same state. With --outside-core the
// backend links to the core listening at that socket instead of embedding
// one, so a test can end that core and start it again. With --desktop-core
// the embedded core runs as the desktop program runs it (its ports, or free
// ones when taken, relay client, incoming connections, local discovery):
// only ever inside a network namespace of the test's own.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base64_text.h"
#include "offline_backend.h"
#include "velk/app_base/service_startup.h"
#include "velk/core/platform.h"
#include "velk/dashboard/dashboard_app.h"

using namespace velk;
using namespace velk::dashboard;
using nlohmann::json;

namespace {

std::mutex out_lock;

// The embedded core writes its own lines to the same output: each line goes
// out in one piece with its break, so that neither splits the other.
void write_line(const json& line) {
  const std::string text = line.dump() + '\n';
  std::lock_guard lock(out_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class StdioShell final : public ShellHost {
 public:
  std::optional<UiChannelSink> channel(std::string_view reference) override {
    if (reference.rfind("__CHANNEL__:", 0) != 0) return std::nullopt;
    return [ref = std::string(reference)](std::vector<std::uint8_t> bytes) {
      write_line({{"t", "channel"}, {"channel", ref}, {"bytes", testing::to_base64(bytes)}});
    };
  }
  velk::Result<void, std::string> enable_autostart() override { return {}; }
  velk::Result<void, std::string> create_tray() override { return {}; }
  void adjust_main_window() override {}
  void present_main_window() override {}
};

ShellInvocation invocation_of(const json& line) {
  ShellInvocation inv;
  inv.command = line.value("cmd", "");
  inv.args = line.value("args", json::object());
  if (line.contains("bytes")) {
    inv.body = testing::from_base64(line["bytes"].get<std::string>()).value_or(std::vector<std::uint8_t>{});
  } else {
    inv.body = inv.args;
  }
  const auto id = line.value("id", 0);
  inv.resolve = [id](json value) { write_line({{"t", "reply"}, {"id", id}, {"ok", true}, {"value", value}}); };
  inv.reject = [id](std::string error) {
    write_line({{"t", "reply"}, {"id", id}, {"ok", false}, {"error", error}});
  };
  return inv;
}

}  // namespace

int main(int argc, char** argv) {
  // As the desktop program does: before any file is opened.
  if (!velk_platform_fill_standard_descriptors()) return 1;
  std::vector<std::string> places;
  std::optional<std::filesystem::path> outside_core;
  constexpr std::string_view kOutsideCore = "--outside-core=";
  bool desktop_core = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind(kOutsideCore, 0) == 0) {
      outside_core = std::filesystem::path(arg.substr(kOutsideCore.size()));
    } else if (arg == "--desktop-core") {
      desktop_core = true;
    } else {
      places.emplace_back(arg);
    }
  }
  if (places.empty() || places.size() > 2 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: velk-dashboard-stdio-host PARENT [RUN] [--outside-core=SOCKET] [--desktop-core]\n");
    return 2;
  }
  std::filesystem::create_directories(places[0]);
  std::string templ = (std::filesystem::path(places[0]) / "run-XXXXXX").string();
  if (places.size() == 2) {
    templ = (std::filesystem::path(places[0]) / places[1]).string();
    std::filesystem::create_directories(templ);
  } else if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = templ;
  std::filesystem::create_directories(root / "run");
  DashboardOptions options = testing::offline_backend(root, std::move(outside_core));
  if (desktop_core) options.core_args.reset();
  DashboardApp app(std::move(options));
  StdioShell shell;
  app_base::run_setup(kAppName, [&] { return testing::setup_and_start(app, shell); });

  std::string text;
  while (std::getline(std::cin, text)) {
    const auto line = json::parse(text, nullptr, false);
    if (!line.is_object() || line.value("t", "") != "invoke") continue;
    auto inv = invocation_of(line);
    auto reject = inv.reject;
    const auto name = inv.command;
    if (!app.invoke(std::move(inv))) reject("command " + name + " not found");
  }
  app_base::exit_now(0);
}
