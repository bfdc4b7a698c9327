/*
 * Finds the directory for an app's vault and creates it. VELK_APPS_DIR wins, then XDG_DATA_HOME,
 * then .local/share under the home directory.
 */
#include "velk/keyslots/vault_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace velk::keyslots {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to give, hence the fallback size. The strings in pw
  // point into this buffer, so the path is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> vault_dir(std::string_view app_name) {
  if (const char* apps = std::getenv("VELK_APPS_DIR")) {
    return std::filesystem::path(apps) / std::string(app_name);
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value is ignored, as the XDG rules ask.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(app_name);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / std::string(app_name);
}

Result<void, AppSecretsError> ensure_dir(const std::filesystem::path& dir) {
  // A directory already there is left alone, permissions included.
  if (is_dir(dir)) return {};
  // Parents first. An existing parent is passed over: if it is not a
  // directory, the next mkdir reports that in the system's own words.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (mkdir(prefix.c_str(), 0777) == 0) continue;
    int e = errno;
    // For /a/b, an existing /a passes unchecked, but /a/b itself must be a directory.
    if (e == EEXIST && (prefix != dir || is_dir(prefix))) continue;
    return err(AppSecretsError::io(dir, SystemError::from_errno(e)));
  }
  // Narrows just the last directory; parents created above keep 0777 less the umask.
  if (chmod(dir.c_str(), 0700) != 0) {
    return err(AppSecretsError::io(dir, SystemError::from_errno(errno)));
  }
  return {};
}

}  // namespace velk::keyslots
