/*
 * Works out per-user folder paths from environment variables alone: no folder is created or
 * checked for existence, and the variables are read again on each call.
 */
#include "velk/shell/app_dirs.h"

#include <cstdlib>

namespace velk::shell {

std::optional<std::filesystem::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty value fails here too, since its first character is the terminator, and so falls
  // through to HOME.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / identifier;
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

}  // namespace velk::shell
