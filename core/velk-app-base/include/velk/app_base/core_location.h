// Where the application finds the peer core's socket, the state directory
// beside it (ds.db, the vault, the embedded core's files) and its own data
// directory (rendered.db). Nothing is cached: every call reads the
// environment again. Called on the shell's main thread during start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/keyslots/app_secrets.h"

namespace velk::app_base {

// Reads one environment variable as raw bytes; nothing when it is not set.
// The default reads the process environment; tests hand in a table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// VELK_SOCKET when set to valid UTF-8 (unchanged, even empty), else
// $HOME/.velk/core.sock, else "/tmp/velk-core.sock".
std::filesystem::path core_socket_path(const EnvLookup& env = process_env());

// "core" beside the socket; the temporary directory's "velk-core" when the
// socket path has no parent (empty, or the root alone).
std::filesystem::path core_state_dir(const std::filesystem::path& socket,
                                     const EnvLookup& env = process_env());

// The shell's per-user data directory for this application, or nothing when
// it cannot name one.
using DataDirResolver = std::function<std::optional<std::filesystem::path>()>;

// The resolver's directory, else the temporary directory's "velk-app-base".
// Creates nothing.
std::filesystem::path app_data_dir(const DataDirResolver& resolve,
                                   const EnvLookup& env = process_env());

// $TMPDIR whenever set (also empty), else "/tmp".
std::filesystem::path temp_dir(const EnvLookup& env = process_env());

// Creates the state directory (and parents) and unlocks the vault kept
// directly in it. Errors: "create state dir {}: {}" or "services: {}".
Result<keyslots::SharedAppSecrets, std::string> open_app_vault(
    const std::filesystem::path& state_dir, std::string_view app_name);

}  // namespace velk::app_base
