// How every test harness sets a dashboard backend up under one folder: the
// process environment the backend reads (core socket, home, configuration,
// no system keystore) and the options of an offline core that listens on an
// ephemeral loopback port and on its own socket. The environment is the
// process's, so this is done once per process, before the backend starts.
#pragma once

#include <filesystem>
#include <optional>

#include "velk/dashboard/dashboard_app.h"

namespace velk::dashboard::testing {

// `root`/run/core.sock is the backend's core socket, `root`/data its data
// folder. With `outside_core` the backend links to the core listening there
// instead of embedding one.
DashboardOptions offline_backend(const std::filesystem::path& root,
                                 std::optional<std::filesystem::path> outside_core = std::nullopt);

// setup() and then start() on the calling thread, as a host that has no
// window to show meanwhile does; the first error.
velk::Result<void, std::string> setup_and_start(DashboardApp& app, ShellHost& shell);

}  // namespace velk::dashboard::testing
