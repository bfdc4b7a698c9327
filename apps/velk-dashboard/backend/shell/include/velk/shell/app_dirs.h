// The user's folders the program keeps its files in.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velk::shell {

// The application's identifier, which names its folders.
inline constexpr std::string_view kAppIdentifier = "org.velk.dashboard";

// $XDG_CONFIG_HOME when set (even empty), else $HOME/.config; nothing when
// neither is set.
std::optional<std::filesystem::path> user_config_dir();

// The application's data folder: $XDG_DATA_HOME (when set and absolute),
// else $HOME/.local/share, joined with `identifier`; nothing without either.
std::optional<std::filesystem::path> user_data_dir(std::string_view identifier);

}  // namespace velk::shell
