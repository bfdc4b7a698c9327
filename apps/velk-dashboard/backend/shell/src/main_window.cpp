/*
 * Builds the GTK window around its web view and lets signals drive the rest. The constructor adds
 * the page scripts, restores the geometry and connects the handlers before it starts the first
 * load, so that load passes the navigation check too. Each committed load updates the address that
 * later origin checks read. Configure and window-state events update one geometry record, which a
 * single delayed timer writes to the state file under this window's label.
 */
#include "main_window.h"

#include <cstdio>

#include "icons.h"
#include "page_api.h"
#include "test_hooks.h"
#include "velk/shell/grant_table.h"
#include "velk/shell/page_origin.h"

namespace velk::shell {

namespace {

constexpr guint kSaveDelayMs = 500;

bool has_prefix(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Frames our own page may create without leaving its origin.
bool inert_frame_address(const std::string& uri) {
  // The slash after the origin matters: without it, a blob address of a host whose name merely
  // begins with "app" would match as well.
  return uri == "about:blank" || uri == "about:srcdoc" || has_prefix(uri, "blob:velk://app/");
}

GdkPixbuf* window_icon() {
  const auto& rgba = window_icon_rgba();
  // The pixbuf borrows the pixels without copying them; no destroy callback is needed because the
  // array is static. One row is 32 * 4 = 128 bytes.
  return gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize, kWindowIconSize,
                                  kWindowIconSize * 4, nullptr, nullptr);
}

}  // namespace

MainWindow::MainWindow(const AppConfig& config, std::optional<std::filesystem::path> state_file)
    : config_(config), label_(config.main_window.label), state_file_(std::move(state_file)) {
  test_target_ = test_navigation_target();

  content_ = webkit_user_content_manager_new();
  // Top frame only: documents in subframes do not get the shell's interface.
  WebKitUserScript* script = webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  if (auto observer = test_observer_script()) {
    WebKitUserScript* watch = webkit_user_script_new(observer->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, watch);
    webkit_user_script_unref(watch);
  }

  // The content manager can only be set while the view is being constructed, hence g_object_new
  // with the property.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (mock_capture_for_tests()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.main_window.title.c_str());
  gtk_window_set_decorated(window_, config.main_window.decorations);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is made visible here; the window itself stays hidden until show().
  gtk_widget_show(GTK_WIDGET(view_));
  restore_state();

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  webkit_web_view_load_uri(view_, std::string(kIndexUrl).c_str());
}

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void MainWindow::focus() { gtk_window_present(window_); }

void MainWindow::hide() {
  // Writes the current record at once instead of waiting for a pending timer.
  save_state();
  gtk_widget_hide(GTK_WIDGET(window_));
}

bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::adjust(std::function<void()> on_close) {
  gtk_window_set_decorated(window_, FALSE);
  on_close_ = std::move(on_close);
  // A later call only replaces the close callback; the two handlers are connected once.
  if (adjusted_) return;
  adjusted_ = true;
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

bool MainWindow::shows_own_index() const { return is_own_index(uri()); }

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // FALSE leaves responses to WebKit's default. They must also return before the cast below, which
  // holds for navigation decisions only.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // Tells a link the user clicked from a navigation started by script, a redirect or a load call.
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second window: an outside address goes to the system opener.
    webkit_policy_decision_ignore(decision);
    if (open_url_in_scope(uri)) self->open_outside(uri);
    return TRUE;
  }
  if (self->allow_navigation(uri, user_link)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Own addresses pass, then the armed test target, then inert frames; everything else is blocked
// and logged. A blocked address is handed to the system only if it came from a clicked link and is
// in the opener's scope, so a script cannot launch outside programs by navigating.
bool MainWindow::allow_navigation(const std::string& uri, bool user_link) {
  if (is_own_origin(uri)) return true;
  if (test_target_armed_ && test_target_ && uri == *test_target_) {
    // Disarmed on use, so a second navigation to the same address is judged like any other.
    test_target_armed_ = false;
    return true;
  }
  if (inert_frame_address(uri)) return true;
  std::fprintf(stderr, "[shell] blocked navigation to %s\n", uri.c_str());
  if (user_link && open_url_in_scope(uri)) open_outside(uri);
  return false;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && open_url_in_scope(uri)) self->open_outside(uri);
  // Returning null tells WebKit that no new view was made.
  return nullptr;
}

gboolean MainWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Requests other than camera and microphone are left to WebKit's default handling.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  if (is_own_origin(self->uri())) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->on_close_) self->on_close_();
  return TRUE;  // the window stays; what on_close decided happens
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++self->generation_;
    const char* uri = webkit_web_view_get_uri(self->view_);
    // A missing address becomes an empty one, which fails the own-origin check.
    self->committed_uri_ = uri != nullptr ? uri : "";
  }
  if (event == WEBKIT_LOAD_FINISHED && self->test_target_ && is_own_origin(self->uri())) {
    std::fprintf(stderr, "[shell] test navigation to %s\n", self->test_target_->c_str());
    // Must be set before the load starts, because allow_navigation reads it when the policy
    // decision arrives.
    self->test_target_armed_ = true;
    webkit_web_view_load_uri(self->view_, self->test_target_->c_str());
  }
}

void MainWindow::restore_state() {
  // The configured size is the fallback; a saved entry for this label replaces the whole record,
  // flags included.
  state_.width = config_.main_window.width;
  state_.height = config_.main_window.height;
  if (state_file_) {
    auto saved = load_window_states(*state_file_);
    if (auto it = saved.find(label_); it != saved.end()) state_ = it->second;
  }
  gtk_window_set_default_size(window_, state_.width, state_.height);
  // Without a saved position, placement is left to the window manager.
  if (state_.has_position) gtk_window_move(window_, state_.x, state_.y);
  if (state_.maximized) gtk_window_maximize(window_);
  if (state_.fullscreen) gtk_window_fullscreen(window_);
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // While either flag is set, the last normal geometry is kept. A window of 1200x800 that is
  // maximized to 1920x1080 still stores 1200x800, the size it returns to when unmaximized after a
  // restart.
  if (!self->state_.maximized && !self->state_.fullscreen) {
    gtk_window_get_size(self->window_, &self->state_.width, &self->state_.height);
    gtk_window_get_position(self->window_, &self->state_.x, &self->state_.y);
    self->state_.has_position = true;
  }
  self->schedule_save();
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->state_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->state_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->schedule_save();
  return FALSE;
}

void MainWindow::schedule_save() {
  // A nonzero id means a save is already pending, and further events do not restart it. Changes at
  // 0, 100 and 400 ms lead to one write at about 500 ms, holding the values of the last.
  if (!state_file_ || save_timer_ != 0) return;
  save_timer_ = g_timeout_add(
      kSaveDelayMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        // The source ends with this call, so the id must be cleared; otherwise schedule_save would
        // never start another timer.
        self->save_timer_ = 0;
        self->save_state();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::save_state() {
  if (!state_file_) return;
  // The file is read again and only this label's entry replaced, so entries under other labels
  // survive the write.
  WindowStates states = load_window_states(*state_file_);
  states[label_] = state_;
  save_window_states(*state_file_, states);
}

}  // namespace velk::shell
