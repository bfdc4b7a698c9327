// The start-at-login entry "autostart/Velk.desktop" under the user's
// configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/shell/app_dirs.h"

namespace velk::shell {

// The entry's text for `program` (no extra arguments, so "Exec=" ends in a
// space). A program path holding characters the desktop-entry format
// reserves is quoted, so the entry cannot run something else.
std::string autostart_entry(std::string_view app_name, std::string_view program);

// Writes the entry for this process's executable under `config_dir`.
Result<void, std::string> write_autostart_entry(const std::filesystem::path& config_dir);

}  // namespace velk::shell
