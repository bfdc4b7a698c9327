// The start-at-login entry: the shell writes it without an icon line; the
// backend adds "Icon=Velk" on every start.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "velk/app_base/log_facade.h"
#include "velk/dashboard/dashboard_app.h"

namespace velk::dashboard {

namespace {

// XDG_CONFIG_HOME wins over HOME; with neither set there is no directory, and add_login_entry_icon
// does nothing.
std::optional<std::filesystem::path> config_dir(const app_base::EnvLookup& env) {
  if (auto xdg = env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

bool valid_entry_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0xA9 fits no pattern and gets 0, which fails the check.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The bound on i + len keeps the loop below from reading past the end of a cut-off sequence.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

void enable_start_at_login(ShellHost& shell) {
  // A failure is only logged, so the caller carries on without autostart.
  auto enabled = shell.enable_autostart();
  if (!enabled) {
    app_base::log_record(app_base::LogLevel::Warn, kDashboardLogTarget,
                         fmt::format("autostart enable failed: {}", enabled.error()));
  }
}

void add_login_entry_icon(const app_base::EnvLookup& env) {
  auto dir = config_dir(env);
  if (!dir) return;
  const std::filesystem::path path = *dir / "autostart" / "Velk.desktop";
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream read;
  read << in.rdbuf();
  if (in.bad()) return;
  std::string text = read.str();
  // The leading newline matches the key only at the start of a line. An entry that already has an
  // icon is left as it is, so repeated starts do not add a second one.
  if (!valid_entry_utf8(text) || text.find("\nIcon=") != std::string::npos) return;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Trailing whitespace is gone by now, so "Exec=velk\n\n" becomes "Exec=velk\nIcon=Velk\n" with
  // no blank line between.
  text += "\nIcon=Velk\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace velk::dashboard
