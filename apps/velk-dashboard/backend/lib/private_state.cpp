/*
 * Takes group and other permissions off the directories that hold Velk's state, and says so on
 * stderr when something changed. private_state_roots picks the directories, make_private walks
 * each tree and returns the roots where a mode was narrowed, and keep_state_private reports those.
 * A later run over an unchanged tree prints nothing.
 */
#include "velk/dashboard/private_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velk::dashboard {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Narrows one entry; true when it had bits for others.
bool narrow(const fs::path& path) {
  struct stat st {};
  // chmod follows links, so a link is passed over here to keep its target's mode untouched.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & kOthers) == 0) return false;
  // A directory gets 0700 whatever it had; a file keeps just its owner bits, so 0644 becomes 0600.
  const mode_t mode = S_ISDIR(st.st_mode) ? S_IRWXU : (st.st_mode & S_IRWXU);
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

std::vector<fs::path> private_state_roots(const fs::path& socket, const fs::path& state_dir,
                                          const app_base::EnvLookup& env) {
  std::vector<fs::path> roots;
  const auto home = env("HOME");
  // The socket's folder is included only at this default path; the parent of a custom socket, such
  // as /tmp, is left alone.
  if (home && !home->empty() && socket == fs::path(*home) / ".velk" / "core.sock") {
    roots.push_back(socket.parent_path());
  }
  roots.push_back(state_dir);
  return roots;
}

std::vector<fs::path> make_private(const std::vector<fs::path>& roots) {
  std::vector<fs::path> narrowed;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
    bool changed = narrow(root);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // narrow stands first because || would otherwise skip every entry after the first change.
      changed = narrow(it->path()) || changed;
    }
    if (changed) narrowed.push_back(root);
  }
  return narrowed;
}

void keep_state_private(const std::vector<fs::path>& roots) {
  const auto narrowed = make_private(roots);
  if (narrowed.empty()) return;
  std::vector<std::string> names;
  for (const auto& p : narrowed) names.push_back(p.string());
  const std::string line =
      fmt::format("[velk] made {} private: only you can read Velk's state now\n", fmt::join(names, " and "));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velk::dashboard
