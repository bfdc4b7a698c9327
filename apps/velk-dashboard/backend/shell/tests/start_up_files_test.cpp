/*
 * Pins down what the shell reads and writes around start-up: the autostart entry, the rendering
 * variable's default, the XDG folders and the saved window states. The environment tests change
 * variables of the whole test process, and each sets or clears the ones it depends on before
 * checking. The tests that touch files take a fresh temporary folder from the fixture, which
 * removes it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "velk/shell/autostart.h"
#include "velk/shell/run_shell.h"
#include "velk/shell/window_state.h"

namespace velk::shell {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velk-shell-unit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    // A file that can't be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
};

// The space after the program path and the missing final newline are part of the expected text.
TEST(Autostart, EntryFollowsTheTemplate) {
  EXPECT_EQ(autostart_entry("Velk", "/usr/bin/velk"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velk\nComment=Velk startup script\n"
            "Exec=/usr/bin/velk \nStartupNotify=false\nTerminal=false");
}

// A space puts the whole path in quotes. `$` gets two backslashes in the file, because the entry's
// string escapes are undone before the quoting is, and `%` is doubled since a single one starts a
// field code: `100%` becomes `100%%`.
TEST(Autostart, ProgramPathsWithReservedCharactersAreQuoted) {
  const std::string entry = autostart_entry("Velk", "/home/a b/$x/100%/velk");
  EXPECT_NE(entry.find("Exec=\"/home/a b/\\\\$x/100%%/velk\" \n"), std::string::npos) << entry;
}

TEST(RenderingDefault, SetsOnlyAnAbsentVariable) {
  const char* name = "WEBKIT_DISABLE_DMABUF_RENDERER";
  ::unsetenv(name);
  apply_rendering_default();
  EXPECT_STREQ(std::getenv(name), "1");
  // An empty value counts as set, so it is kept just as "0" is.
  for (const char* kept : {"0", ""}) {
    ::setenv(name, kept, 1);
    apply_rendering_default();
    EXPECT_STREQ(std::getenv(name), kept);
  }
}

// The two lookups treat their variables differently: the config folder takes XDG_CONFIG_HOME as it
// stands, while the data folder takes XDG_DATA_HOME only when it is absolute. Each step builds on
// the variables left by the one before.
TEST(AppDirs, FollowTheXdgVariables) {
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_config_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(user_data_dir("org.x"), fs::path("/home/u/.local/share/org.x"));
  ::setenv("XDG_CONFIG_HOME", "", 1);  // present, even empty
  EXPECT_EQ(user_config_dir(), fs::path(""));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(user_data_dir("org.x"), fs::path("/home/u/.local/share/org.x"));
  ::setenv("XDG_DATA_HOME", "/d", 1);
  EXPECT_EQ(user_data_dir("org.x"), fs::path("/d/org.x"));
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With neither HOME nor the XDG variables there is no folder to name, and both return nothing.
  EXPECT_FALSE(user_config_dir());
  EXPECT_FALSE(user_data_dir("org.x"));
}

TEST_F(TempDir, AutostartWritesTheEntryForThisProgram) {
  ASSERT_TRUE(write_autostart_entry(dir_));
  const std::string text = read(dir_ / "autostart" / "Velk.desktop");
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("Exec=" + fs::read_symlink("/proc/self/exe").string() + " \n"), std::string::npos) << text;

  // Without write permission on the folder no file can be created or renamed in it, and the call
  // must report that as false.
  fs::permissions(dir_ / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(write_autostart_entry(dir_));
  }
  // Gives the permission back, or the fixture could not delete what is inside the folder.
  fs::permissions(dir_ / "autostart", fs::perms::owner_all);
}

TEST_F(TempDir, WindowStateRoundTripsAndIgnoresDamage) {
  const fs::path file = dir_ / "app" / kWindowStateFile;
  // A missing file means no saved states, not an error. The `app` folder does not exist yet
  // either, so the save below has to create it.
  EXPECT_TRUE(load_window_states(file).empty());
  WindowStates states;
  states["main"] = WindowState{10, 20, true, 900, 700, true, false};
  save_window_states(file, states);
  auto back = load_window_states(file);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["main"].x, 10);
  EXPECT_EQ(back["main"].y, 20);
  EXPECT_TRUE(back["main"].has_position);
  EXPECT_EQ(back["main"].width, 900);
  EXPECT_EQ(back["main"].height, 700);
  EXPECT_TRUE(back["main"].maximized);

  // Covers an empty file, cut-off JSON, a wrong top-level type, a zero width and a width given as
  // text; each must load as no states at all.
  for (const char* damaged : {"", "{", "[1]", "{\"main\": {\"width\": 0, \"height\": 10}}",
                              "{\"main\": {\"width\": \"9\", \"height\": 10}}"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(file, std::ios::trunc) << damaged;
    EXPECT_TRUE(load_window_states(file).empty()) << damaged;
  }
}

}  // namespace
}  // namespace velk::shell
