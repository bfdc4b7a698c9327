/*
 * Moves the callable to the heap and hands it to GLib, which runs it once and then frees it
 * through the destroy callback.
 */
#include "main_thread.h"

#include <glib.h>

namespace velk::shell {

void on_main_thread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velk::shell
