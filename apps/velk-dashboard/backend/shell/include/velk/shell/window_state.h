// Saved geometry and state of the program's windows, ".window-state.json"
// in the application's folder under the user's configuration folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velk::shell {

struct WindowState {
  int x = 0;
  int y = 0;
  bool has_position = false;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;  // by window label

inline constexpr const char* kWindowStateFile = ".window-state.json";

// The file's path for the application `identifier`, or nothing when no
// configuration folder can be named.
std::optional<std::filesystem::path> window_state_path(std::string_view identifier);

// A missing or malformed file gives no states; entries with a size below
// one pixel are dropped.
WindowStates load_window_states(const std::filesystem::path& file);

// Writes through a temporary file and a rename, so a crash never leaves a
// half-written file. Failures are ignored: the state is a convenience.
void save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace velk::shell
