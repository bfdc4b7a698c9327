// The state folder kept for its owner alone, whatever an older Velk left.
#include "velk/dashboard/private_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velk::dashboard {
namespace {

namespace fs = std::filesystem;

mode_t entry_mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

fs::path make_private_root() {
  std::string tmpl = "/tmp/velk-private-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

void write_with_mode(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// As an older Velk left it: folders 0755, databases 0644, a key file 0600,
// and a link to something outside that must not be touched.
TEST(PrivateStateTest, OpenFoldersAndFilesAreNarrowedOnceAndLinksAreLeftAlone) {
  const fs::path root = make_private_root();
  const fs::path velk = root / ".velk";
  const fs::path state = velk / "core";
  fs::create_directories(state / "sub");
  ::chmod(velk.c_str(), 0755);
  ::chmod(state.c_str(), 0755);
  ::chmod((state / "sub").c_str(), 0775);
  write_with_mode(state / "ds.db", 0644);
  write_with_mode(state / "run.sh", 0755);
  write_with_mode(state / "keyslots.key", 0600);
  write_with_mode(root / "outside", 0644);
  fs::create_symlink(root / "outside", state / "link");

  EXPECT_EQ(make_private({velk, state}), (std::vector<fs::path>{velk}));
  EXPECT_EQ(entry_mode(velk), 0700u);
  EXPECT_EQ(entry_mode(state), 0700u);
  EXPECT_EQ(entry_mode(state / "sub"), 0700u);
  EXPECT_EQ(entry_mode(state / "ds.db"), 0600u);
  EXPECT_EQ(entry_mode(state / "run.sh"), 0700u);
  EXPECT_EQ(entry_mode(state / "keyslots.key"), 0600u);
  EXPECT_EQ(entry_mode(root / "outside"), 0644u);

  // Nothing left to narrow: nothing to report at the next start.
  EXPECT_TRUE(make_private({velk, state}).empty());
  EXPECT_TRUE(make_private({root / "missing"}).empty());

  ::testing::internal::CaptureStderr();
  ::chmod(state.c_str(), 0750);
  keep_state_private({velk, state});
  keep_state_private({velk, state});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[velk] made " + velk.string() + " private: only you can read Velk's state now\n");
}

TEST(PrivateStateTest, TheSocketFolderIsOursOnlyWhenItIsTheDefault) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return std::string("/home/u");
    return std::nullopt;
  };
  EXPECT_EQ(private_state_roots("/home/u/.velk/core.sock", "/home/u/.velk/core", env),
            (std::vector<fs::path>{"/home/u/.velk", "/home/u/.velk/core"}));
  // VELK_SOCKET elsewhere: /tmp is not Velk's to narrow.
  EXPECT_EQ(private_state_roots("/tmp/core.sock", "/tmp/core", env), (std::vector<fs::path>{"/tmp/core"}));
}

}  // namespace
}  // namespace velk::dashboard
