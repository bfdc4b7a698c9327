/*
 * Checks how the core's socket, state directory and app data directory follow from environment
 * variables, and how a vault is created and reopened in a state directory. The path tests pass a
 * lookup function instead of changing the process environment, so each case sees just its own
 * variables. The socket path is worked out first and the state directory is then derived from it.
 * The vault tests use real directories and compare error texts as well as results.
 */
#include "velk/app_base/core_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace velk::app_base {
namespace {

namespace fs = std::filesystem;

// The returned lookup owns the map, so it stays valid after the argument is gone. A missing name
// gives nullopt and an empty value gives an empty string; the cases below depend on that
// difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct LocationCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string socket;
  std::string state_dir;
};

TEST(CoreLocationTest, SocketAndStateDirFollowTheEnvironment) {
  // The state directory is "core" beside the socket: /run/x/core.sock gives /run/x/core. An empty
  // path or "/" has no parent to use, so it becomes velk-core under TMPDIR, or under /tmp when
  // TMPDIR is unset; an empty TMPDIR gives a relative path. A VELK_SOCKET that is not valid UTF-8
  // counts as unset, while an empty one is taken as given.
  const LocationCase cases[] = {
      {"socket set", {{"VELK_SOCKET", "/run/x/core.sock"}, {"HOME", "/home/u"}},
       "/run/x/core.sock", "/run/x/core"},
      {"socket not utf8", {{"VELK_SOCKET", "/run/\xff/s"}, {"HOME", "/home/u"}},
       "/home/u/.velk/core.sock", "/home/u/.velk/core"},
      {"socket overlong utf8", {{"VELK_SOCKET", "/\xc0\xaf"}, {"HOME", "/h"}},
       "/h/.velk/core.sock", "/h/.velk/core"},
      {"socket empty", {{"VELK_SOCKET", ""}, {"TMPDIR", "/var/tmp"}}, "", "/var/tmp/velk-core"},
      {"socket bare name", {{"VELK_SOCKET", "core.sock"}}, "core.sock", "core"},
      {"socket root", {{"VELK_SOCKET", "/"}, {"TMPDIR", ""}}, "/", "velk-core"},
      {"socket root no tmpdir", {{"VELK_SOCKET", "/"}}, "/", "/tmp/velk-core"},
      {"socket in root", {{"VELK_SOCKET", "/core.sock"}}, "/core.sock", "/core"},
      {"home default", {{"HOME", "/home/u"}}, "/home/u/.velk/core.sock", "/home/u/.velk/core"},
      {"home empty", {{"HOME", ""}}, ".velk/core.sock", ".velk/core"},
      {"nothing set", {}, "/tmp/velk-core.sock", "/tmp/core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = env_of(c.env);
    const auto socket = core_socket_path(env);
    // native() compares the exact text; comparing path objects would let differences such as
    // doubled slashes pass.
    EXPECT_EQ(socket.native(), c.socket);
    EXPECT_EQ(core_state_dir(socket, env).native(), c.state_dir);
  }
}

TEST(CoreLocationTest, StateDirOfTrailingSlashAndDotComponents) {
  const auto env = env_of({});
  // A trailing slash or a final "." is ignored when the parent is taken, but ".." counts as an
  // ordinary last component and is not resolved: "/a/.." gives /a/core, not /core.
  EXPECT_EQ(core_state_dir("/a/b/", env).native(), "/a/core");
  EXPECT_EQ(core_state_dir("/a/..", env).native(), "/a/core");
  EXPECT_EQ(core_state_dir("a/.", env).native(), "a/core");
  EXPECT_EQ(core_state_dir("", env).native(), "/tmp/velk-core");
}

TEST(CoreLocationTest, AppDataDirFallsBackToTempDir) {
  EXPECT_EQ(app_data_dir([] { return std::optional<fs::path>("/home/u/.local/share/app"); },
                         env_of({}))
                .native(),
            "/home/u/.local/share/app");
  EXPECT_EQ(app_data_dir([] { return std::optional<fs::path>(); }, env_of({{"TMPDIR", "/t"}}))
                .native(),
            "/t/velk-app-base");
  // A null callback is accepted and treated like one that finds no directory.
  EXPECT_EQ(app_data_dir(nullptr, env_of({})).native(), "/tmp/velk-app-base");
}

class OpenAppVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk-appbase-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // No platform keystore in tests: the vault keeps a key file.
    setenv("VELK_KEYSTORE", "off", 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(OpenAppVaultTest, CreatesTheStateDirThenReopensTheSameVault) {
  const auto dir = root_ / "a" / "b" / "core";
  auto first = open_app_vault(dir, "Velk");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "keyslots.cbor"));

  // An unchanged write time shows that the second open read the key slots without writing them
  // again; the comparison of the 32 master key bytes shows that it unlocked the same vault.
  const auto before = fs::last_write_time(dir / "keyslots.cbor");
  auto second = open_app_vault(dir, "Velk");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::last_write_time(dir / "keyslots.cbor"), before);
  EXPECT_EQ(0, std::memcmp((*first)->master().data(), (*second)->master().data(), 32));
}

TEST_F(OpenAppVaultTest, ParentThatIsAFileFailsWithTheCreateText) {
  std::ofstream(root_ / "file") << "x";
  const auto dir = root_ / "file" / "core";
  auto result = open_app_vault(dir, "Velk");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "create state dir " + dir.string() + ": Not a directory");
}

TEST_F(OpenAppVaultTest, UnreadableVaultFailsWithTheServicesText) {
  const auto dir = root_ / "core";
  fs::create_directories(dir);
  std::ofstream(dir / "keyslots.cbor") << "not cbor";
  auto result = open_app_vault(dir, "Velk");
  ASSERT_FALSE(result);
  // Just the prefix is fixed here; the text after it comes from the failure underneath.
  EXPECT_EQ(result.error().rfind("services: app secrets for Velk: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace velk::app_base
