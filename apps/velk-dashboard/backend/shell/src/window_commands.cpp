// The shell commands the page uses: its title bar's window controls, drag
// regions, bringing the window to the front, a few queries, and the URL
// opener. Granted commands without a handler here answer that they are not
// available in this shell.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>

#include "ipc_dispatch.h"
#include "velk/shell/grant_table.h"

namespace velk::shell {

namespace {

using Handler = std::function<CommandAnswer(MainWindow&, const AppConfig&, const nlohmann::json&)>;

// Wraps a value as a success; failures put their text in the third field, left empty here.
// Commands with nothing to report answer null.
CommandAnswer done(nlohmann::json value = nullptr) { return CommandAnswer{true, std::move(value), {}}; }

// The GdkWindow exists only once the widget is realized; until then each flag reads as not set.
bool window_flag(MainWindow& w, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window()));
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

// Hands the move over to the window manager. The page's command brings no GTK button event, so the
// pointer's present position on the screen is asked for, button 1 (the primary one) is assumed,
// and GDK_CURRENT_TIME fills in for the event's time.
void begin_drag(MainWindow& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window()));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w.window(), 1, x, y, GDK_CURRENT_TIME);
}

// Both calls only ask the window manager. The maximized state follows when its answer arrives, so
// a second toggle before that can repeat the first request.
void toggle_maximize(MainWindow& w) {
  if (gtk_window_is_maximized(w.window())) {
    gtk_window_unmaximize(w.window());
  } else {
    gtk_window_maximize(w.window());
  }
}

// Built at the first call and shared from then on. Keys are whole command names, matched exactly,
// so a new command needs just an entry here. Handlers run to their end and return the answer by
// value. The close entry asks GTK to close the window as its close button would, so a close
// handler still has its say.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"plugin:window|minimize", [](MainWindow& w, auto&, auto&) { gtk_window_iconify(w.window()); return done(); }},
      {"plugin:window|toggle_maximize", [](MainWindow& w, auto&, auto&) { toggle_maximize(w); return done(); }},
      {"plugin:window|internal_toggle_maximize",
       [](MainWindow& w, auto&, auto&) { toggle_maximize(w); return done(); }},
      {"plugin:window|close", [](MainWindow& w, auto&, auto&) { gtk_window_close(w.window()); return done(); }},
      {"plugin:window|show", [](MainWindow& w, auto&, auto&) { w.show(); return done(); }},
      {"plugin:window|unminimize", [](MainWindow& w, auto&, auto&) { gtk_window_deiconify(w.window()); return done(); }},
      {"plugin:window|set_focus", [](MainWindow& w, auto&, auto&) { w.focus(); return done(); }},
      {"plugin:window|start_dragging", [](MainWindow& w, auto&, auto&) { begin_drag(w); return done(); }},
      {"plugin:window|is_maximized",
       [](MainWindow& w, auto&, auto&) { return done(static_cast<bool>(gtk_window_is_maximized(w.window()))); }},
      {"plugin:window|is_minimized",
       [](MainWindow& w, auto&, auto&) { return done(window_flag(w, GDK_WINDOW_STATE_ICONIFIED)); }},
      {"plugin:window|is_fullscreen",
       [](MainWindow& w, auto&, auto&) { return done(window_flag(w, GDK_WINDOW_STATE_FULLSCREEN)); }},
      {"plugin:window|is_visible", [](MainWindow& w, auto&, auto&) { return done(w.visible()); }},
      {"plugin:window|is_focused",
       [](MainWindow& w, auto&, auto&) { return done(static_cast<bool>(gtk_window_is_active(w.window()))); }},
      {"plugin:window|is_decorated",
       [](MainWindow& w, auto&, auto&) { return done(static_cast<bool>(gtk_window_get_decorated(w.window()))); }},
      {"plugin:window|is_resizable",
       [](MainWindow& w, auto&, auto&) { return done(static_cast<bool>(gtk_window_get_resizable(w.window()))); }},
      {"plugin:window|title",
       [](MainWindow& w, auto&, auto&) {
         const char* t = gtk_window_get_title(w.window());
         // GTK returns null for a window that was never given a title; the page gets an empty
         // string.
         return done(t != nullptr ? t : "");
       }},
      {"plugin:window|inner_size",
       [](MainWindow& w, auto&, auto&) {
         int width = 0, height = 0;
         gtk_window_get_size(w.window(), &width, &height);
         // Braced pairs that start with a string become a JSON object, such as
         // {"width":800,"height":600}, not an array.
         return done({{"width", width}, {"height", height}});
       }},
      {"plugin:window|scale_factor",
       [](MainWindow& w, auto&, auto&) { return done(gtk_widget_get_scale_factor(GTK_WIDGET(w.window()))); }},
      {"plugin:app|name", [](MainWindow&, const AppConfig& c, auto&) { return done(c.product_name); }},
      {"plugin:app|version", [](MainWindow&, const AppConfig& c, auto&) { return done(c.version); }},
      {"plugin:app|identifier", [](MainWindow&, const AppConfig& c, auto&) { return done(c.identifier); }},
      {"plugin:opener|open_url",
       [](MainWindow& w, auto&, const nlohmann::json& args) {
         // contains is false for anything but an object, so null arguments end here as well. The
         // order matters: reading a missing key from a const json is undefined.
         if (!args.contains("url") || !args["url"].is_string()) return CommandAnswer{false, nullptr, "url missing"};
         const std::string url = args["url"].get<std::string>();
         // Checked before the system's handler is asked, so an address out of scope opens nothing
         // and the page hears why.
         if (!open_url_in_scope(url)) return CommandAnswer{false, nullptr, "url not allowed: " + url};
         w.open_outside(url);
         // The page hears of success even when no handler took the address; open_outside has then
         // shown it to the user.
         return done();
       }},
  };
  return table;
}

}  // namespace

// Calls answer once on each path, before it returns. A missing label is taken to mean our window,
// while a label that is not a string never equals ours and is refused. Commands outside
// plugin:window| skip the label check.
void IpcDispatch::run_shell_command(const std::string& cmd, const nlohmann::json& args, AnswerFn answer) {
  // Window commands name their window; ours is the only one.
  if (cmd.rfind("plugin:window|", 0) == 0 && args.is_object() && args.contains("label") &&
      args["label"] != window_.label()) {
    answer(CommandAnswer{false, nullptr, "window not found"});
    return;
  }
  const auto& table = handlers();
  auto it = table.find(cmd);
  if (it == table.end()) {
    answer(CommandAnswer{false, nullptr, cmd + " is not available in this shell"});
    return;
  }
  answer(it->second(window_, config_, args));
}

}  // namespace velk::shell
