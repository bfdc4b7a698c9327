// The real dashboard backend behind the web UI's browser test host, which
// stands in for the desktop shell: page commands arrive as JSON lines on
// standard input, answers and channel frames leave as JSON lines on standard
// output (the protocol is described at the top of the web UI's
// test-host/host.mjs). The embedded core runs offline.
//   velk-dashboard-stdio-host <parent folder> [<run folder name>]
// Each run gets a fresh folder of its own inside the parent, unless a run
// folder is named: that one is reopened (made when missing), so a device can
// be stopped and started again on the same state.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "velk/app_base/service_startup.h"
#include "velk/dashboard/dashboard_app.h"

using namespace velk;
using namespace velk::dashboard;
using nlohmann::json;

namespace {

std::mutex out_lock;

void write_line(const json& line) {
  std::lock_guard lock(out_lock);
  std::cout << line.dump() << '\n' << std::flush;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

class StdioShell final : public ShellHost {
 public:
  std::optional<UiChannelSink> channel(std::string_view reference) override {
    if (reference.rfind("__CHANNEL__:", 0) != 0) return std::nullopt;
    return [ref = std::string(reference)](std::vector<std::uint8_t> bytes) {
      write_line({{"t", "channel"}, {"channel", ref}, {"bytes", to_base64(bytes)}});
    };
  }
  velk::Result<void, std::string> enable_autostart() override { return {}; }
  velk::Result<void, std::string> create_tray() override { return {}; }
  void adjust_main_window() override {}
};

ShellInvocation invocation_of(const json& line) {
  ShellInvocation inv;
  inv.command = line.value("cmd", "");
  inv.args = line.value("args", json::object());
  if (line.contains("bytes")) {
    inv.body = from_base64(line["bytes"].get<std::string>()).value_or(std::vector<std::uint8_t>{});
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
  if (argc < 2 || argc > 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: velk-dashboard-stdio-host PARENT [RUN]\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  std::string templ = (std::filesystem::path(argv[1]) / "run-XXXXXX").string();
  if (argc == 3) {
    templ = (std::filesystem::path(argv[1]) / argv[2]).string();
    std::filesystem::create_directories(templ);
  } else if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = templ;
  const std::filesystem::path socket = root / "run" / "core.sock";
  std::filesystem::create_directories(root / "run");
  ::setenv("VELK_KEYSTORE", "off", 1);
  ::setenv("VELK_SOCKET", socket.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  DashboardOptions options;
  options.core_args =
      std::vector<std::string>{"-t", "inproc", "-t", "unix:" + socket.string(), "-n", "-b", "-l", "-p", "0"};
  options.data_dir = [dir = root / "data"] { return std::optional<std::filesystem::path>(dir); };
  DashboardApp app(std::move(options));
  StdioShell shell;
  app_base::run_setup(kAppName, [&] { return app.setup(shell); });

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
