// Hooks that let the shell's own tests drive what a person would do by hand.
// Each is off unless its environment variable is set.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace velk::shell {

// VELK_SHELL_TEST_DISMISS_MS: modal dialogs answer themselves after that
// many milliseconds, as if the user had pressed their button, and write
// `[velk-test] dialog "{title}": {text}` to standard error (line breaks of
// the text as "\n"), so a test can read what the dialog said.
void dismiss_dialog_for_tests(GtkDialog* dialog);

// VELK_SHELL_TEST_NAVIGATE: an address the main web view loads once after
// our page has loaded, past the navigation guard, to show what a page of
// another origin can reach.
std::optional<std::string> test_navigation_target();

// VELK_SHELL_TEST_MOCK_CAPTURE: the web view offers a simulated camera and
// microphone, so tests can see which pages are granted them.
bool mock_capture_for_tests();

// VELK_SHELL_TEST_OBSERVER: a script file run in our page at the end of
// each load, so a test can read what the page shows; the page's console
// mirror brings its lines to standard error.
std::optional<std::string> test_observer_script();

}  // namespace velk::shell
