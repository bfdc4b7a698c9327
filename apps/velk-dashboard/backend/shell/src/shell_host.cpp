/*
 * Ties the tray's clicks and the main window's close request to showing, hiding or ending the
 * program. create_tray and adjust_main_window hand out callbacks that capture `this`, so the host
 * must outlive whatever holds them. A close request reads the tray's hosted state at that moment,
 * so the same button may hide the window at one time and quit at another.
 */
#include "shell_host.h"

#include "main_thread.h"
#include "velk/shell/autostart.h"

namespace velk::shell {

DesktopShellHost::DesktopShellHost(MainWindow* window, ChannelHub& channels, std::function<void(int)> quit)
    : window_(window), channels_(channels), quit_(std::move(quit)) {}

std::optional<dashboard::UiChannelSink> DesktopShellHost::channel(std::string_view reference) {
  return channels_.sink(reference);
}

Result<void, std::string> DesktopShellHost::enable_autostart() {
  auto config = user_config_dir();
  if (!config) return err(std::string("no configuration folder: XDG_CONFIG_HOME and HOME are unset"));
  return write_autostart_entry(*config);
}

Result<void, std::string> DesktopShellHost::create_tray() {
  return tray_.create(TrayHandlers{[this](const std::string& id) { on_tray_menu(id); }, [this] { on_tray_icon(); }});
}

void DesktopShellHost::adjust_main_window() {
  if (window_ != nullptr) window_->adjust([this] { on_close_request(); });
}

void DesktopShellHost::present_main_window() {
  on_main_thread([this] {
    if (window_ == nullptr) return;
    window_->show();
    window_->focus();
  });
}

// Needs a window: adjust_main_window hands this callback out only after its own null check.
void DesktopShellHost::on_close_request() {
  if (tray_.hosted()) {
    window_->hide();
    return;
  }
  // No tray host shows our icon: a hidden window could never come back.
  window_->save_state();
  quit_(0);
}

void DesktopShellHost::on_tray_menu(const std::string& item_id) {
  if (item_id == "show") {
    if (window_ == nullptr) return;
    window_->show();
    window_->focus();
  } else if (item_id == "quit") {
    // State is saved before quit_ ends the event loop; with no window the quit still goes through.
    if (window_ != nullptr) window_->save_state();
    quit_(0);
  }
}

void DesktopShellHost::on_tray_icon() {
  if (window_ == nullptr) return;
  if (window_->visible()) {
    window_->hide();
  } else {
    window_->show();
    window_->focus();
  }
}

}  // namespace velk::shell
