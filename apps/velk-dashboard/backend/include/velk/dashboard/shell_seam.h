// The seam between the desktop shell (GTK window, web view, tray) and the
// dashboard backend. The shell owns the main thread and the page; the backend
// owns everything behind the three page commands. Either side is tested
// against a small stand-in for the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk/base/result.h"

namespace velk::dashboard {

// Bytes for the page's reply channel. Callable from any thread; the shell
// delivers them to the page in the order of the calls.
using UiChannelSink = std::function<void(std::vector<std::uint8_t>)>;

// One command invocation from the page, as the shell hands it over.
struct ShellInvocation {
  std::string command;
  // Arguments by name (rpc_init: {"channel": "__CHANNEL__:<n>"}).
  nlohmann::json args;
  // The body: raw bytes, or JSON.
  std::variant<std::vector<std::uint8_t>, nlohmann::json> body;
  // Exactly one of these is called once, from any thread; the shell hands
  // the answer back to the page on its own main loop.
  std::function<void(nlohmann::json)> resolve;
  std::function<void(std::string)> reject;
};

// What the backend's set-up asks of the shell. Called on the main thread
// during set-up, before the event loop runs.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // The sink behind a "__CHANNEL__:<n>" reference, or nullopt when the text
  // is not such a reference.
  virtual std::optional<UiChannelSink> channel(std::string_view reference) = 0;
  // Writes the start-at-login entry "autostart/Velk.desktop".
  virtual velk::Result<void, std::string> enable_autostart() = 0;
  // Builds the tray icon and its menu ("Show Velk", "Quit Velk").
  virtual velk::Result<void, std::string> create_tray() = 0;
  // Decorations off, user-media requests of our own origin granted, a close
  // request hides the window. Does nothing when there is no main window.
  virtual void adjust_main_window() = 0;
};

// The application behind the shell: the dashboard backend in the program,
// a small echo application in the shell's tests.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  // The single-instance check, which the program entry runs first, before
  // anything is built: claims this run as the only one of its kind. The
  // error is the refusal text; the entry shows it in the "Velk can't start"
  // dialog and exits with status 1.
  virtual velk::Result<void, std::string> claim_instance() = 0;
  // The set-up hook; an error ends the process with the fatal line.
  virtual velk::Result<void, std::string> setup(ShellHost& shell) = 0;
  // Takes "rpc_init", "rpc_send" and "webui_log" and answers through the
  // invocation's resolve/reject; returns false for any other name.
  virtual bool invoke(ShellInvocation invocation) = 0;
};

}  // namespace velk::dashboard
