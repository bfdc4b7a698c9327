// Which shell commands the page may invoke, from which window and with which
// scope. The application's own commands (rpc_init, rpc_send, webui_log) are
// not in this table: the IPC dispatcher admits them only from the main
// window showing our own page.
#pragma once

#include <string_view>

namespace velk::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

// Whether `command` ("plugin:<group>|<name>") may run for a page of our own
// assets (`local`) in the window labelled `window_label`.
bool command_granted(std::string_view command, std::string_view window_label, bool local);

// The URL opener's scope: only addresses matching "https://**".
bool open_url_in_scope(std::string_view url);

// How many commands the table grants (for tests and diagnostics).
std::size_t granted_command_count();

}  // namespace velk::shell
