/*
 * Reports a failed start in a modal GTK error box, with the technical details folded away when
 * there are some. The refusal path writes to standard error first, so the message is out even when
 * no display can be opened, and then ends the process.
 */
#include "velk/shell/cant_start_dialog.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "test_hooks.h"
#include "velk/app_base/service_startup.h"

namespace velk::shell {

void show_cant_start(const std::string& message) {
  std::fprintf(stderr, "[velk] refusing to start: %s\n", message.c_str());
  std::fflush(stderr);
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (gtk_init_check(nullptr, nullptr)) show_cant_start_dialog(message);
  app_base::exit_now(1);
}

void show_cant_start_dialog(const std::string& message, const std::string& details) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velk can't start");
  if (!details.empty()) {
    GtkWidget* expander = gtk_expander_new("Details");
    GtkWidget* label = gtk_label_new(details.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(expander), label);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), expander, FALSE, FALSE, 0);
    gtk_widget_show_all(expander);
    // The dialog owns this copy of the text and frees it when destroyed.
    g_object_set_data_full(G_OBJECT(dialog), "velk-details", g_strdup(details.c_str()), g_free);
  }
  // Must precede gtk_dialog_run, which blocks until the dialog is answered.
  dismiss_dialog_for_tests(GTK_DIALOG(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace velk::shell
