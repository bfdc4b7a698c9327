#include "velk/shell/cant_start_dialog.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "test_hooks.h"
#include "velk/app_base/service_startup.h"

namespace velk::shell {

void show_cant_start(const std::string& message) {
  std::fprintf(stderr, "[velk] refusing to start: %s\n", message.c_str());
  std::fflush(stderr);
  if (gtk_init_check(nullptr, nullptr)) show_cant_start_dialog(message);
  app_base::exit_now(1);
}

void show_cant_start_dialog(const std::string& message) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velk can't start");
  dismiss_dialog_for_tests(GTK_DIALOG(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace velk::shell
