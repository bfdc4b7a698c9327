// What the application's set-up asks of the shell, over the live window,
// channels and tray.
#pragma once

#include "channel_hub.h"
#include "main_window.h"
#include "tray.h"
#include "velk/dashboard/shell_seam.h"

namespace velk::shell {

class DesktopShellHost : public dashboard::ShellHost {
 public:
  // `window` may be null (no main window): the window requests do nothing.
  // `quit` ends the event loop with the given status.
  DesktopShellHost(MainWindow* window, ChannelHub& channels, std::function<void(int)> quit);

  std::optional<dashboard::UiChannelSink> channel(std::string_view reference) override;
  Result<void, std::string> enable_autostart() override;
  Result<void, std::string> create_tray() override;
  void adjust_main_window() override;
  void present_main_window() override;

  // The tray's menu and icon handlers (main thread).
  void on_tray_menu(const std::string& item_id);
  void on_tray_icon();
  // A close request of the main window: hidden while the tray can bring
  // it back, else the end of the program (status 0).
  void on_close_request();

 private:
  MainWindow* window_;
  ChannelHub& channels_;
  std::function<void(int)> quit_;
  Tray tray_;
};

}  // namespace velk::shell
