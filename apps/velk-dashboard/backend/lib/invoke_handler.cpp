// The page's three commands. The dispatcher runs on the shell's main thread
// and only starts jobs; each command's body answers from its own job.
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velk/app_base/service_startup.h"
#include "velk/dashboard/dashboard_app.h"

namespace velk::dashboard {

namespace {

// Used only to word the rejection in rpc_init; recognising a reference is left to the shell.
constexpr const char* kChannelPrefix = "__CHANNEL__:";

// The page's reply channel as the bridge writes to it.
class ShellChannel final : public app_base::UiChannel {
 public:
  explicit ShellChannel(UiChannelSink sink) : sink_(std::move(sink)) {}
  // The sink's outcome is not looked at, so the bridge is told of success for every message.
  Result<void, std::string> send(std::vector<uint8_t> bytes) override {
    sink_(std::move(bytes));
    return {};
  }

 private:
  UiChannelSink sink_;
};

std::string missing_bridge(const std::string& command) {
  return fmt::format("state not managed for field `bridge` on command `{}`", command);
}

// Each bad argument is rejected at once on the calling thread; a job starts only when the bridge,
// the shell and the channel are all there.
void rpc_init(ShellHost* shell, const std::shared_ptr<app_base::RpcBridge>& bridge, ShellInvocation& inv,
              sdk::Executor& runtime) {
  if (!bridge || shell == nullptr) return inv.reject(missing_bridge(inv.command));
  // contains() comes first because operator[] on a non-const JSON object would insert a null under
  // a missing key.
  const nlohmann::json* channel = inv.args.is_object() && inv.args.contains("channel") ? &inv.args["channel"] : nullptr;
  if (channel == nullptr || !channel->is_string()) {
    return inv.reject("invalid args `channel` for command `rpc_init`: command rpc_init missing required key channel");
  }
  const std::string reference = channel->get<std::string>();
  // The shell hands out channels on its own thread: look it up here.
  auto sink = shell->channel(reference);
  if (!sink) {
    return inv.reject(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", reference,
                                  kChannelPrefix));
  }
  (void)runtime.spawn([bridge, sink = std::move(*sink), inv = std::move(inv)]() mutable {
    // Attach before resolving: once the page sees rpc_init succeed, replies already have a channel
    // to go to.
    bridge->attach_channel(std::make_shared<ShellChannel>(std::move(sink)));
    inv.resolve(nullptr);
  });
}

// The job holds its own reference to the bridge, so the bridge lives until the send is over. It
// runs as a blocking task, unlike the other two commands, and the result of the send decides how
// the invocation is answered.
void rpc_send(const std::shared_ptr<app_base::RpcBridge>& bridge, ShellInvocation& inv, sdk::Executor& runtime) {
  if (!bridge) return inv.reject(missing_bridge(inv.command));
  (void)runtime.spawn_blocking([bridge, inv = std::move(inv)]() mutable {
    auto sent = bridge->send(inv.body);
    if (sent) return inv.resolve(nullptr);
    inv.reject(std::move(sent).error());
  });
}

void webui_log(ShellInvocation& inv, sdk::Executor& runtime) {
  (void)runtime.spawn([inv = std::move(inv)]() mutable {
    const auto* json = std::get_if<nlohmann::json>(&inv.body);
    if (json == nullptr) return inv.reject("webui_log expects JSON payload, got raw bytes");
    const std::string line = webui_log_line(*json);
    // Written by length and not as a format string, so percent signs or zero bytes in the page's
    // text come out unchanged.
    std::fwrite(line.data(), 1, line.size(), stderr);
    inv.resolve(nullptr);
  });
}

}  // namespace

// Missing or mistyped fields fall back one by one, so any body yields a line. For level "warn",
// msg "slow" and args ["a", 3] it is "[webui:warn] slow a 3"; a body that is not an object gives
// "[webui:log] " with no message.
std::string webui_log_line(const nlohmann::json& body) {
  std::string level = "log";
  std::string msg;
  std::vector<std::string> args;
  if (body.is_object()) {
    if (auto it = body.find("level"); it != body.end() && it->is_string()) level = it->get<std::string>();
    if (auto it = body.find("msg"); it != body.end() && it->is_string()) msg = it->get<std::string>();
    if (auto it = body.find("args"); it != body.end() && it->is_array()) {
      // Strings go in without quotes; other values are written as their JSON text.
      for (const auto& arg : *it) args.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
    }
  }
  if (args.empty()) return fmt::format("[webui:{}] {}\n", level, msg);
  return fmt::format("[webui:{}] {} {}\n", level, msg, fmt::join(args, " "));
}

void DashboardApp::pass_rpc_send(ShellInvocation invocation) {
  rpc_send(bridge_, invocation, app_base::app_runtime());
}

// False means only that the command name is unknown. A rejected invocation still returns true,
// since it has had its answer.
bool DashboardApp::invoke(ShellInvocation invocation) {
  sdk::Executor& runtime = app_base::app_runtime();
  // This refers into the invocation, which the branches below move from, so it must not be read
  // after them.
  const std::string& name = invocation.command;
  if (name == "rpc_init") {
    rpc_init(shell_, bridge_, invocation, runtime);
  } else if (name == "rpc_send") {
    if (!bridge_) {
      invocation.reject(missing_bridge(name));
      return true;
    }
    // The callback holds a bare pointer to this app, which must therefore outlive any invocation
    // the gate still holds. It reads the bridge when it runs, and rpc_send checks it again then.
    gate_.send(std::move(invocation), [this](ShellInvocation held) { pass_rpc_send(std::move(held)); });
  } else if (name == "webui_log") {
    webui_log(invocation, runtime);
  } else {
    return false;
  }
  return true;
}

}  // namespace velk::dashboard
