// The refusal to start beside a core that already answers on the socket.
#pragma once

#include <filesystem>
#include <string>

namespace velk::shell {

// Whether something accepts a connection on the Unix socket at `path`.
// Nothing is written or read. A path that cannot be probed (NUL byte, 108
// bytes or longer, no socket, nobody listening) counts as free.
bool core_answers(const std::filesystem::path& path);

// The text of the refusal, with the socket path as displayed text.
std::string cant_start_message(const std::filesystem::path& path);

// Writes "[velk] refusing to start: {}" to standard error, shows the modal
// dialog "Velk can't start" when a display is at hand, and exits with
// status 1.
[[noreturn]] void show_cant_start(const std::filesystem::path& path);

}  // namespace velk::shell
