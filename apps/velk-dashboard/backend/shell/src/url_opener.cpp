// Outside addresses leave the program through the system's handler, never
// through our web view. When no handler takes one, the user gets it to copy.
#include <cstdio>

#include "main_window.h"
#include "test_hooks.h"

namespace velk::shell {

namespace {

// Shows the dialog and returns at once, with no nested main loop. The address sits in a read-only
// entry, where it can be selected but not changed.
void show_address_to_copy(GtkWindow* parent, const std::string& url) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                             "Velk could not open this address");
  gtk_window_set_title(GTK_WINDOW(dialog), "Open address");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "Copy it into your browser:");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), url.c_str());
  gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
  gtk_widget_set_margin_start(entry, 12);
  gtk_widget_set_margin_end(entry, 12);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE, 0);
  // Showing the dialog does not show a child added by hand, so the entry is shown by itself.
  gtk_widget_show(entry);
  // Any response, closing the dialog included, destroys it together with its entry.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  dismiss_dialog_for_tests(GTK_DIALOG(dialog));
  gtk_widget_show(dialog);
  // An end of -1 means the end of the text, so a single copy takes the whole address.
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
}

}  // namespace

void MainWindow::open_outside(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return;
  std::fprintf(stderr, "[shell] could not open %s: %s\n", url.c_str(), error != nullptr ? error->message : "");
  g_clear_error(&error);
  // While the main window is hidden the dialog gets no parent and stands on its own.
  show_address_to_copy(visible() ? window_ : nullptr, url);
}

}  // namespace velk::shell
