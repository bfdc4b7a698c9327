// Receives the page's command invocations (the user content message handler
// "velk") and answers each one: the application's own commands go to the
// ShellApp, shell commands to their handlers after the grant check.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "channel_hub.h"
#include "main_window.h"
#include "velk/dashboard/shell_seam.h"

namespace velk::shell {

// The answer to one invocation: a value, or an error text.
struct CommandAnswer {
  bool ok = true;
  nlohmann::json value;
  std::string error;
};
using AnswerFn = std::function<void(CommandAnswer)>;

class IpcDispatch {
 public:
  IpcDispatch(MainWindow& window, ChannelHub& channels, dashboard::ShellApp& app, const AppConfig& config);
  IpcDispatch(const IpcDispatch&) = delete;
  IpcDispatch& operator=(const IpcDispatch&) = delete;

  // Main thread. `message` is the page's {cmd, json | bytes}.
  void dispatch(const nlohmann::json& message, AnswerFn answer);

 private:
  void run_app_command(const std::string& cmd, const nlohmann::json& message, nlohmann::json args,
                       AnswerFn answer);
  void run_shell_command(const std::string& cmd, const nlohmann::json& args, AnswerFn answer);

  MainWindow& window_;
  ChannelHub& channels_;
  dashboard::ShellApp& app_;
  const AppConfig& config_;
};

// Registers the message handler on the main window's content manager.
void connect_ipc(MainWindow& window, IpcDispatch& dispatch);

}  // namespace velk::shell
