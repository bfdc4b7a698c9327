/*
 * Probes a Unix socket for a listener and, when a start must be refused, tells the user why and
 * ends the process with status 1. core_answers only reports; its caller decides whether
 * show_cant_start follows.
 */
#include "velk/shell/single_instance.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "test_hooks.h"
#include "velk/app_base/service_startup.h"

namespace velk::shell {

bool core_answers(const std::filesystem::path& path) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  // On Linux sun_path holds 108 bytes, so 107 is the longest path taken: the zeroed addr then
  // still ends it with a NUL. A NUL inside the path would cut it short and name another socket.
  if (text.find('\0') != std::string::npos || text.size() >= sizeof(addr.sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  // A socket file left behind by a dead process refuses the connection, so it counts as no answer.
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return answered;
}

std::string cant_start_message(const std::filesystem::path& path) {
  return fmt::format(
      "A velk-core is already running on {}.\n\nVelk manages velk-core itself and won't attach to a core it "
      "didn't start. This is usually a leftover from a previous Velk that didn't shut down cleanly.\n\nQuit the "
      "existing velk-core (or the other Velk instance), then launch Velk again.",
      path.string());
}

void show_cant_start(const std::filesystem::path& path) {
  const std::string message = cant_start_message(path);
  std::fprintf(stderr, "[velk] refusing to start: %s\n", message.c_str());
  std::fflush(stderr);
  // Without a display this returns false instead of aborting, and the message on standard error
  // has to do.
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velk can't start");
    dismiss_dialog_for_tests(GTK_DIALOG(dialog));
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  app_base::exit_now(1);
}

}  // namespace velk::shell
