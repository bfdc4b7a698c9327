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
  // request hides the window while a tray host shows our icon (else it
  // ends the program with status 0: nothing could bring the window back).
  // Does nothing when there is no main window.
  virtual void adjust_main_window() = 0;
  // Shows the main window and gives it the focus. Any thread, any time.
  virtual void present_main_window() = 0;
};

// What the single-instance check decided for this launch.
enum class InstanceClaimed {
  kThisRun,          // go on starting
  kShownByRunning,   // the running instance shows its window; end with status 0
};

// The application behind the shell: the dashboard backend in the program,
// a small echo application in the shell's tests.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  // The single-instance check, which the program entry runs first, before
  // anything is built: claims this run as the only one of its kind, or has
  // the running one show its window. The error is the refusal text; the
  // entry shows it in the "Velk can't start" dialog and exits with status 1.
  virtual velk::Result<InstanceClaimed, std::string> claim_instance() = 0;
  // The set-up hook, on the main thread before the window shows: only what
  // needs the shell, and quick, so the window appears at once. An error
  // ends the process with the fatal line.
  virtual velk::Result<void, std::string> setup(ShellHost& shell) = 0;
  // The rest of start-up, on a thread of its own while the window already
  // shows (opening the vault may wait for the user to answer the system
  // keyring). Commands that arrive meanwhile are answered once it is done;
  // an error ends the process with the fatal line.
  virtual velk::Result<void, std::string> start() = 0;
  // Takes "rpc_init", "rpc_send" and "webui_log" and answers through the
  // invocation's resolve/reject; returns false for any other name.
  virtual bool invoke(ShellInvocation invocation) = 0;
};

}  // namespace velk::dashboard
