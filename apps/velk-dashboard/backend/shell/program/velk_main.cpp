// The desktop program: the shell with the dashboard backend behind it.
#include <sys/stat.h>

#include "velk/core/platform.h"
#include "velk/dashboard/dashboard_app.h"
#include "velk/shell/app_dirs.h"
#include "velk/shell/asset_table.h"
#include "velk/shell/run_shell.h"

int main() {
  // Started with a standard descriptor closed, the first file opened (the
  // state folder's lock, a database) would take it and receive what was
  // meant for the terminal.
  if (!velk_platform_fill_standard_descriptors()) return 1;
  // Velk's folders hold keys and databases: everything it writes (the
  // state folder, the databases and their journals, the core's files) is
  // for its owner alone.
  ::umask(077);
  velk::dashboard::DashboardOptions options;
  options.data_dir = [] { return velk::shell::user_data_dir(velk::shell::kAppIdentifier); };
  static velk::dashboard::DashboardApp app(std::move(options));
  velk::shell::run_shell(app, velk::shell::dashboard_assets());
}
