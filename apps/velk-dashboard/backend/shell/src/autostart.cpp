/*
 * Builds the text of a desktop entry and writes it, with the running executable's own path, into
 * the autostart folder, which is created if needed. An existing entry is overwritten, and failures
 * come back as text naming the step.
 */
#include "velk/shell/autostart.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace velk::shell {

namespace {

// Desktop-entry Exec quoting: a path with spaces or reserved characters goes
// in double quotes with `"`, `` ` ``, `$` and `\` escaped; "%" doubles.
std::string exec_word(std::string_view program) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Decided over the whole path first, since the loop escapes characters only when quotes will
  // surround them.
  bool quote = program.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  for (char c : program) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (!quote) return out;
  // Inside a desktop-entry string value, each backslash is written twice.
  std::string escaped;
  // For the path /a$b the loop above gives /a\$b, and this one doubles the backslash, so the
  // result is "/a\\$b" in quotes.
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + escaped + "\"";
}

}  // namespace

std::string autostart_entry(std::string_view app_name, std::string_view program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={} startup script\nExec={} {}\n"
      "StartupNotify=false\nTerminal=false",
      app_name, app_name, exec_word(program), "");
}

Result<void, std::string> write_autostart_entry(const std::filesystem::path& config_dir) {
  std::error_code ec;
  // The link gives the path of the running binary, whatever name it was started by.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("program path: {}", ec.message()));
  const auto dir = config_dir / "autostart";
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(fmt::format("create {}: {}", dir.string(), ec.message()));
  const auto file = dir / "Velk.desktop";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << autostart_entry("Velk", program.string());
  // Closing flushes the buffer, so a failed write shows in the stream state tested next.
  out.close();
  if (!out) return err(fmt::format("write {}: failed", file.string()));
  return {};
}

}  // namespace velk::shell
