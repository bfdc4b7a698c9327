/*
 * Reads the test variables afresh on each call and turns them into dialog answers, an address, a
 * flag or a script. An empty value counts as unset for the address and the script path, while mock
 * capture is on even then.
 */
#include "test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velk::shell {

void dismiss_dialog_for_tests(GtkDialog* dialog) {
  const char* ms = std::getenv("VELK_SHELL_TEST_DISMISS_MS");
  if (ms == nullptr) return;
  gchar* text = nullptr;
  if (GTK_IS_MESSAGE_DIALOG(dialog)) g_object_get(dialog, "text", &text, nullptr);
  std::string shown = text != nullptr ? text : "";
  g_free(text);
  // One character becomes two, so the search resumes at + 2: in "a\nb" the break at 1 turns into a
  // backslash and an n, and the search goes on from 3.
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2)) {
    shown.replace(at, 1, "\\n");
  }
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  std::fprintf(stderr, "[velk-test] dialog \"%s\": %s\n", title != nullptr ? title : "", shown.c_str());
  if (const auto* details = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "velk-details"))) {
    std::fprintf(stderr, "[velk-test] dialog details: %s\n", details);
  }
  std::fflush(stderr);
  // This only arms a timer, so callers set it before they run or show the dialog. atoi gives 0 for
  // text without a leading number, which answers at the first turn of the main loop.
  g_timeout_add(
      static_cast<guint>(std::atoi(ms)),
      +[](gpointer d) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

std::optional<std::string> test_navigation_target() {
  const char* url = std::getenv("VELK_SHELL_TEST_NAVIGATE");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool mock_capture_for_tests() { return std::getenv("VELK_SHELL_TEST_MOCK_CAPTURE") != nullptr; }

std::optional<std::string> test_observer_script() {
  const char* path = std::getenv("VELK_SHELL_TEST_OBSERVER");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velk::shell
