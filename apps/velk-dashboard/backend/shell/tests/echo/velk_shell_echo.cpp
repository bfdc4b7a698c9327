// A stand-in for the dashboard backend behind the real shell: every
// rpc_send frame comes back on the channel of the last rpc_init, from
// another thread, the way the backend's replies do. The shell's process
// tests drive it.
#include <cstdio>
#include <mutex>
#include <thread>

#include "velk/shell/run_shell.h"

const velk::shell::AssetTable& velk_shell_test_page_assets();

namespace {

using velk::dashboard::ShellHost;
using velk::dashboard::ShellInvocation;
using velk::dashboard::UiChannelSink;

class EchoApp final : public velk::dashboard::ShellApp {
 public:
  // The echo keeps no files: any number of them may run at once.
  velk::Result<velk::dashboard::InstanceClaimed, std::string> claim_instance() override {
    return velk::dashboard::InstanceClaimed::kThisRun;
  }

  velk::Result<void, std::string> setup(ShellHost& shell) override {
    // Kept because invoke looks up channels through this pointer, so setup has to run before the
    // first rpc_init.
    shell_ = &shell;
    // A failed autostart is only logged, while a failed tray ends setup with its error.
    if (auto r = shell.enable_autostart(); !r) std::fprintf(stderr, "[echo] autostart: %s\n", r.error().c_str());
    if (auto r = shell.create_tray(); !r) return r;
    shell.adjust_main_window();
    return {};
  }

  velk::Result<void, std::string> start() override { return {}; }

  bool invoke(ShellInvocation inv) override {
    if (inv.command == "rpc_init") {
      const auto& ref = inv.args.value("channel", nlohmann::json());
      // The type is checked first because get would throw on a value that isn't a string. A
      // missing channel arrives as JSON null and is rejected the same way.
      auto sink = ref.is_string() ? shell_->channel(ref.get<std::string>()) : std::nullopt;
      if (!sink) {
        inv.reject("invalid channel value `" + ref.dump() + "`, expected a string in the `__CHANNEL__:ID` format");
        return true;
      }
      {
        std::lock_guard lock(mu_);
        sink_ = *sink;
      }
      inv.resolve(nullptr);
      return true;
    }
    if (inv.command == "rpc_send") {
      auto* bytes = std::get_if<std::vector<std::uint8_t>>(&inv.body);
      if (bytes == nullptr) {
        inv.reject("rpc_send: body wasn't raw bytes");
        return true;
      }
      std::fprintf(stderr, "[echo] rpc_send %zu bytes\n", bytes->size());
      UiChannelSink sink;
      {
        // The sink is copied under the lock and called outside it, so a slow delivery can't hold
        // up an rpc_init.
        std::lock_guard lock(mu_);
        sink = sink_;
      }
      // The thread owns copies of the sink, frame and resolver, because inv is gone once invoke
      // returns. With no rpc_init before it, the sink is empty: the frame is dropped, yet the call
      // still resolves.
      std::thread([sink, frame = *bytes, resolve = inv.resolve] {
        if (sink) sink(frame);
        resolve(nullptr);
      }).detach();
      return true;
    }
    if (inv.command == "webui_log") {
      const auto* body = std::get_if<nlohmann::json>(&inv.body);
      // Level info, msg "a" and args ["b", 1] print "[webui:info] a b 1": strings go in bare,
      // other values as JSON text.
      std::string line = "[webui:" + (body ? body->value("level", "log") : "log") + "] " +
                         (body ? body->value("msg", "") : "");
      if (body && body->contains("args") && (*body)["args"].is_array()) {
        for (const auto& a : (*body)["args"]) line += " " + (a.is_string() ? a.get<std::string>() : a.dump());
      }
      std::fprintf(stderr, "%s\n", line.c_str());
      inv.resolve(nullptr);
      return true;
    }
    // False means the command is none of the three above; a rejected call returns true, since it
    // has been answered.
    return false;
  }

 private:
  ShellHost* shell_ = nullptr;
  std::mutex mu_;
  UiChannelSink sink_;
};

}  // namespace

int main() {
  static EchoApp app;
  velk::shell::run_shell(app, velk_shell_test_page_assets());
}
