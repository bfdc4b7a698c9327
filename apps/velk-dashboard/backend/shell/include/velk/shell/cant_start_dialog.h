// The refusal of a launch that the single-instance check turned away.
#pragma once

#include <string>

namespace velk::shell {

// Writes "[velk] refusing to start: {message}" to standard error, shows the
// modal dialog "Velk can't start" with the message when a display is at
// hand, and exits with status 1.
[[noreturn]] void show_cant_start(const std::string& message);

}  // namespace velk::shell
