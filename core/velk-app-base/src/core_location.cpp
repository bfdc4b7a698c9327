/*
 * Works out where the core's socket, its state directory and the app's own data live, and opens
 * the app's vault in a state directory. The path lookups read the environment through an
 * EnvLookup, for which process_env supplies the real one. core_state_dir takes a socket path, such
 * as the one core_socket_path picks, and both directory lookups fall back to temp_dir.
 * open_app_vault creates its directory before it unlocks the vault there.
 */
#include "velk/app_base/core_location.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "velk/keyslots/app_vault.h"

namespace velk::app_base {

namespace fs = std::filesystem;

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by len. The bytes C0 80 decode
    // to 0 with len 2, below 0x80, so they are refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The path without its last component; nothing for an empty path or the
// root alone. A bare relative name has the empty path as its parent.
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  const auto slash = s.rfind('/');
  if (slash == std::string::npos) return fs::path();
  std::string parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // For "/core.sock" the last slash is at 0, which leaves nothing, so the root is put back.
  if (parent.empty()) parent = "/";
  return fs::path(parent);
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

fs::path temp_dir(const EnvLookup& env) {
  if (auto dir = env("TMPDIR")) return fs::path(*dir);
  return fs::path("/tmp");
}

fs::path core_socket_path(const EnvLookup& env) {
  // A VELK_SOCKET that is not valid UTF-8 is passed over as if unset, and HOME decides.
  if (auto socket = env("VELK_SOCKET"); socket && valid_utf8(*socket)) return fs::path(*socket);
  if (auto home = env("HOME")) return fs::path(*home) / ".velk" / "core.sock";
  return fs::path("/tmp/velk-core.sock");
}

fs::path core_state_dir(const fs::path& socket, const EnvLookup& env) {
  // /run/velk/core.sock gives /run/velk/core, and a bare core.sock gives the relative path core.
  if (auto parent = parent_of(socket)) return *parent / "core";
  return temp_dir(env) / "velk-core";
}

fs::path app_data_dir(const DataDirResolver& resolve, const EnvLookup& env) {
  if (resolve) {
    if (auto dir = resolve()) return *dir;
  }
  return temp_dir(env) / "velk-app-base";
}

Result<keyslots::SharedAppSecrets, std::string> open_app_vault(const fs::path& state_dir,
                                                               std::string_view app_name) {
  // Passing an error_code keeps create_directories from throwing on a file system error; a
  // directory that already exists is not an error.
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) {
    return err(fmt::format("create state dir {}: {}", state_dir.string(),
                           std::strerror(ec.value())));
  }
  auto secrets = keyslots::AppVault::unlock(state_dir, app_name);
  if (!secrets) return err(fmt::format("services: {}", secrets.error()));
  return std::move(secrets).value();
}

}  // namespace velk::app_base
