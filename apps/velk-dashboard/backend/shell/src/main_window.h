// The window "main": a GTK window holding the web view that shows our page
// from the embedded assets. Lives for the whole process; main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_config.h"
#include "velk/shell/window_state.h"

namespace velk::shell {

class MainWindow {
 public:
  // Creates the window hidden and starts loading our page. `state_file`
  // holds the saved geometry (restored now, saved as it changes).
  MainWindow(const AppConfig& config, std::optional<std::filesystem::path> state_file);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }
  const std::string& label() const { return label_; }

  void show();
  void focus();
  void hide();
  bool visible() const;

  // Decorations off, camera and microphone for our own page only, and a
  // close request goes to `on_close` instead of closing the window.
  void adjust(std::function<void()> on_close);

  // Counts committed loads; a reply meant for an earlier page is dropped.
  std::uint64_t generation() const { return generation_; }
  // The address of the document now showing (a pending navigation does
  // not count until it commits).
  const std::string& uri() const { return committed_uri_; }
  bool shows_own_index() const;

  // Writes the window's geometry now (before the process ends).
  void save_state();

  // Opens an address outside the program with the system's handler; when
  // that fails the address is shown for the user to copy.
  void open_outside(const std::string& url);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);

  bool allow_navigation(const std::string& uri, bool user_link);
  void schedule_save();
  void restore_state();

  const AppConfig& config_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool adjusted_ = false;
  std::function<void()> on_close_;
  std::uint64_t generation_ = 0;
  std::string committed_uri_;
  std::optional<std::string> test_target_;  // one navigation past the guard
  bool test_target_armed_ = false;
  std::optional<std::filesystem::path> state_file_;
  WindowState state_;
  guint save_timer_ = 0;
};

// Serves our URL scheme from `assets` on the default web context.
void register_asset_scheme(const AssetTable& assets);

}  // namespace velk::shell
