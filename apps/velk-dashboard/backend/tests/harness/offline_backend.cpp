/*
 * Derives the environment, the core's arguments and the data folder from one root, so that
 * VELK_SOCKET and the core's own "unix:" argument name the same path.
 */
#include "offline_backend.h"

#include <stdlib.h>

namespace velk::dashboard::testing {

DashboardOptions offline_backend(const std::filesystem::path& root, std::optional<std::filesystem::path> outside_core) {
  const std::filesystem::path socket = root / "run" / "core.sock";
  ::setenv("VELK_KEYSTORE", "off", 1);
  ::setenv("VELK_SOCKET", socket.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  DashboardOptions options;
  options.core_args = std::vector<std::string>{"-t", "inproc", "-t", "unix:" + socket.string(), "-n", "-b", "-l",
                                               "-p", "0"};
  // Holds its own copy of the path, because the callback can be called after the reference `root`
  // has ended.
  options.data_dir = [dir = root / "data"] { return std::optional<std::filesystem::path>(dir); };
  options.outside_core_socket = std::move(outside_core);
  return options;
}

velk::Result<void, std::string> setup_and_start(DashboardApp& app, ShellHost& shell) {
  // A failed setup returns its error at once, and start() is not called.
  if (auto set_up = app.setup(shell); !set_up) return set_up;
  return app.start();
}

}  // namespace velk::dashboard::testing
