// Where an app's vault lies by default, and creating a vault directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "velk/base/result.h"
#include "velk/keyslots/errors.h"

namespace velk::keyslots {

// $VELK_APPS_DIR/<app> when that variable is present (whatever its value);
// else <per-user data dir>/<app>, the data dir being $XDG_DATA_HOME when it
// is absolute, else $HOME/.local/share (HOME, or the user database); none
// when there is no home directory either.
std::optional<std::filesystem::path> vault_dir(std::string_view app_name);

// An existing directory (links followed) is left as it is. Otherwise the
// directory and its missing parents are created and the directory itself is
// set to 0700. Failures carry `dir` and the system error.
Result<void, AppSecretsError> ensure_dir(const std::filesystem::path& dir);

}  // namespace velk::keyslots
