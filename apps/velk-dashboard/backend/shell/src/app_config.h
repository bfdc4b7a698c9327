// The generated context the shell is built from: names, the main window's
// settings and the embedded assets. Pure data, made once before the shell.
#pragma once

#include <string>

#include "velk/shell/app_dirs.h"
#include "velk/shell/asset_table.h"

namespace velk::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Velk";
  int width = 1200;
  int height = 800;
  bool decorations = false;
};

struct AppConfig {
  std::string product_name = "Velk";
  std::string version = "0.1.7";
  std::string identifier = std::string(kAppIdentifier);
  WindowConfig main_window;
  const AssetTable* assets = nullptr;
};

}  // namespace velk::shell
