// The dialog "Velk can't start": for a launch that the single-instance check
// turned away, and for a start that failed once the window existed.
#pragma once

#include <string>

namespace velk::shell {

// Writes "[velk] refusing to start: {message}" to standard error, shows the
// modal dialog "Velk can't start" with the message when a display is at
// hand, and exits with status 1.
[[noreturn]] void show_cant_start(const std::string& message);

// Shows the modal dialog "Velk can't start" with `message` and, when given,
// `details` under a "Details" expander; returns when the user has
// dismissed it. Main thread, with the display open.
void show_cant_start_dialog(const std::string& message, const std::string& details = {});

}  // namespace velk::shell
