/*
 * Checks where the vault directory is looked for and how it is created. The first test sets the
 * process's own environment and compares the resulting path; the others work in a TempDir and look
 * at permission bits or at the error.
 */
#include "velk/keyslots/vault_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace velk::keyslots {
namespace {

using test::mode_of;
using test::TempDir;

TEST(VaultDir, EnvironmentRules) {
  struct Case {
    const char* name;
    const char* apps_dir;  // nullptr: unset
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // VELK_APPS_DIR wins whenever it is set, even when empty or relative. XDG_DATA_HOME counts only
  // when absolute: "data" is passed over and the path comes from HOME.
  const Case cases[] = {
      {"apps dir", "/tmp/a", "/x", "/h", "/tmp/a/Velk"},
      {"empty apps dir", "", "/x", "/h", "Velk"},
      {"relative apps dir", "rel", nullptr, "/h", "rel/Velk"},
      {"absolute xdg", nullptr, "/data", "/h", "/data/Velk"},
      {"relative xdg", nullptr, "data", "/h", "/h/.local/share/Velk"},
      {"no xdg", nullptr, nullptr, "/h", "/h/.local/share/Velk"},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* v) {
      if (v) setenv(name, v, 1); else unsetenv(name);
    };
    set("VELK_APPS_DIR", c.apps_dir);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = vault_dir("Velk");
    ASSERT_TRUE(dir.has_value()) << c.name;
    EXPECT_EQ(dir->string(), *c.expected) << c.name;
  }
}

TEST(EnsureDir, CreatesMissingWith0700AndParentsWithUmask) {
  TempDir tmp;
  // A fixed umask makes the parent's mode predictable: 0777 without 022 is 0755. The old one is
  // put back before the first assertion, which could leave the test early.
  mode_t old = umask(022);
  auto dir = tmp / "parent" / "vault";
  auto r = ensure_dir(dir);
  umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "parent"), 0755u);
}

TEST(EnsureDir, ExistingDirectoryIsLeftAlone) {
  TempDir tmp;
  auto dir = tmp / "vault";
  std::filesystem::create_directory(dir);
  // chmod ignores the umask, so the mode is exactly 0750, and differs from the 0700 given to new
  // directories.
  chmod(dir.c_str(), 0750);
  ASSERT_TRUE(ensure_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST(EnsureDir, RegularFileFailsWithAlreadyExists) {
  TempDir tmp;
  auto file = tmp / "vault";
  test::write_file(file, {std::byte{1}});
  auto r = ensure_dir(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppSecretsError::Kind::Io);
  EXPECT_EQ(r.error().message(), file.string() + ": File exists");
}

}  // namespace
}  // namespace velk::keyslots
