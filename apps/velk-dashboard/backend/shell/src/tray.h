// The tray icon: a StatusNotifierItem on the session bus with its menu
// exported over dbusmenu. StatusNotifierItem reports a left click
// (Activate), which the icon handler needs. Main thread only; lives for the
// process.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "velk/base/result.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace velk::shell {

inline constexpr const char* kTrayId = "velk-dashboard-tray";
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

struct TrayHandlers {
  std::function<void(const std::string& item_id)> on_menu;  // "show" or "quit"
  std::function<void()> on_left_click;                      // button released
};

class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Exports the item and its menu, owns the item's bus name and registers
  // with the tray host (now, and whenever a host appears).
  Result<void, std::string> create(TrayHandlers handlers);

  const TrayHandlers& handlers() const { return handlers_; }

  // Whether a tray host (org.kde.StatusNotifierWatcher) took our icon and
  // is still there: only then can the tray bring a hidden window back.
  bool hosted() const { return hosted_; }

 private:
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer);
  static void on_registered(GObject*, GAsyncResult*, gpointer);

  TrayHandlers handlers_;
  GDBusConnection* bus_ = nullptr;
  DbusmenuServer* menu_ = nullptr;
  std::string bus_name_;
  bool hosted_ = false;
};

}  // namespace velk::shell
