// The velk-vault command as a person or a script runs it, in child
// processes, so each run has its own once-per-process keystore probe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velk/keyslots/keyslot_file.h"

extern char** environ;

namespace velk::keyslots {
namespace {

using test::TempDir;

// The status stays -1 when the child could not be started or was ended by a signal, so it never
// looks like a real exit code.
struct ChildRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `argv` with the environment changed by `env` (a null value removes
// the variable), standard output and error captured in `scratch`.
ChildRun run(const std::vector<std::string>& argv, const std::map<std::string, const char*>& env,
        const std::filesystem::path& scratch) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    // Each variable named in env is left out here, whether it is to be replaced or removed, so the
    // child never sees two entries for one name. With {"HOME", "/h"} the inherited HOME is skipped
    // here and HOME=/h is added below.
    if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + value);
  }
  // These arrays hold bare pointers into argv and vars, so neither may change until the child has
  // been spawned. Both end with the null pointer that posix_spawnp expects.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  auto out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes: a child with much to say cannot block on a full pipe while the parent
  // waits for it. O_TRUNC lets several runs share one scratch directory, each replacing the output
  // of the last.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ChildRun r;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    // The output files are read only after this wait, when the child itself has finished writing.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test an empty directory that serves both as scratch space for the captured output and
// as parent of the vault "v". The vault does not exist until a command creates it, so the first
// unlock in a test is a creation.
class VelkVaultCommand : public ::testing::Test {
 protected:
  ChildRun unlock(const std::map<std::string, const char*>& env) {
    return run({VELK_VAULT_BIN, "unlock", (dir / "v").string(), "Velk"}, env, dir.path());
  }
  TempDir dir;
};

TEST_F(VelkVaultCommand, KeystoreOffCreatesTheFilesAndReopens) {
  auto first = unlock({{"VELK_KEYSTORE", "off"}});
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch m;
  // regex_match has to cover the whole text, so this also proves that nothing else was written to
  // standard error, such as a probe message. The group keeps the short id for the comparison
  // below.
  ASSERT_TRUE(std::regex_match(first.err, m,
                               std::regex("\\[secrets\\] Velk: app id ([0-9a-f]{12}) unlocked "
                                          "via key file\n")))
      << first.err;
  EXPECT_EQ(first.out.substr(0, 12), m[1].str());
  // 65 is the 64 hex digits of the app id and the newline.
  EXPECT_EQ(first.out.size(), 65u);

  const auto v = dir / "v";
  EXPECT_EQ(test::mode_of(v / "keyslots.key"), 0600u);
  EXPECT_EQ(test::read_file(v / "keyslots.key").size(), 32u);
  EXPECT_EQ(test::read_file(v / "app-credential.cbor").size(), 137u);
  EXPECT_EQ(test::mode_of(v / "keyslots.cbor"), 0600u);
  auto slots = KeySlotFile::parse(test::read_file(v / "keyslots.cbor"));
  ASSERT_TRUE(slots.ok());
  // With the keystore off, the key file's slot is the only one made.
  EXPECT_EQ(slots->slots.size(), 1u);

  auto second = unlock({{"VELK_KEYSTORE", "off"}});
  ASSERT_EQ(second.status, 0) << second.err;
  // The same id from a new process shows that the credential was read back from disk, not made
  // anew.
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, first.err);
}

TEST_F(VelkVaultCommand, WithoutASessionBusTheProbeLineIsPrintedOnceAndTheKeyFileUsed) {
  // VELK_KEYSTORE is removed in case the caller has it set to "off", which would skip the probe.
  // The bus address names a socket that does not exist, so the probe fails on a desktop with a
  // running keyring too.
  const std::map<std::string, const char*> env = {
      {"VELK_KEYSTORE", nullptr},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-no-bus"}};
  auto r = unlock(env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "[secrets] no platform keystore: "), 1) << r.err;
  EXPECT_EQ(count(r.err, "falling back"), 0) << r.err;
  EXPECT_NE(r.err.find("unlocked via key file\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "v" / "keyslots.key"));
}

TEST_F(VelkVaultCommand, UsageAndFailureExits) {
  auto usage = run({VELK_VAULT_BIN, "lock"}, {}, dir.path());
  EXPECT_EQ(usage.status, 2);
  // Puts a directory where the key-slot file belongs, so the vault can be neither opened nor
  // created. The command must then exit with 1, name the path and print no id.
  std::filesystem::create_directories(dir / "v" / "keyslots.cbor");
  auto failed = unlock({{"VELK_KEYSTORE", "off"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "app secrets for Velk: key-slot file " +
                            (dir / "v" / "keyslots.cbor").string() +
                            ": key-slot file exists\n");
  EXPECT_EQ(failed.out, "");
}

bool has_tool(const char* tool) {
  // The name is pasted into a shell command, so pass only fixed tool names. The shell's status is
  // 0 when it finds the tool.
  return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A real Secret Service: gnome-keyring inside a private session bus, its
// keyring kept under the test's own HOME.
class GnomeKeyringVault : public VelkVaultCommand {
 protected:
  void SetUp() override {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
      // Skipping in SetUp also keeps the test body from running, so a machine without these tools
      // reports a skip, not a failure.
      if (!has_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
    std::filesystem::create_directories(dir / "home");
  }
  // The environment of a session: HOME in the test's directory, nothing
  // inherited that would reach another bus or keyring.
  std::map<std::string, const char*> env(const char* keyring_password = nullptr) {
    // The HOME entry points into the home member, so the map must not outlive the fixture. Without
    // a password argument KEYRING_PASSWORD is null, which removes an inherited one.
    return {{"VELK_KEYSTORE", nullptr},   {"DBUS_SESSION_BUS_ADDRESS", nullptr}, {"GNOME_KEYRING_CONTROL", nullptr},
            {"HOME", home.c_str()},       {"XDG_DATA_HOME", nullptr},            {"XDG_RUNTIME_DIR", nullptr},
            {"KEYRING_PASSWORD", keyring_password}};
  }
  // These initialisers may use dir because it belongs to the base class, which is built first.
  const std::string bin = VELK_VAULT_BIN, v = (dir / "v").string();
  const std::string home = (dir / "home").string();
};

// The ids a run printed: its lines of 64 hex digits. A keyring daemon that
// the bus starts on demand may print its environment to the same output.
std::vector<std::string> ids_in(const std::string& out) {
  std::vector<std::string> ids;
  const std::regex id_line("^[0-9a-f]{64}$");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The whole line has to match, so a variable printed as NAME= and 64 hex digits is not taken
    // for an id.
    if (std::regex_match(line, id_line)) ids.push_back(line);
  }
  return ids;
}

TEST_F(GnomeKeyringVault, KeystoreSlotIsCreatedAndReopens) {
  // After the -c script, bin becomes $0 and v becomes $1, so paths need no quoting of their own.
  // Both unlocks share one session and its keyring; the second runs only if the first succeeded.
  auto r = run({"dbus-run-session", "--", "sh", VELK_KEYRING_SESSION, "sh", "-c",
                "\"$0\" unlock \"$1\" Velk && \"$0\" unlock \"$1\" Velk", bin, v},
               env(), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "unlocked via platform keystore\n"), 2) << r.err;
  EXPECT_EQ(count(r.err, "no platform keystore"), 0) << r.err;
  const std::vector<std::string> ids = ids_in(r.out);
  ASSERT_EQ(ids.size(), 2u) << r.out;
  EXPECT_EQ(ids[0], ids[1]);

  auto slots = KeySlotFile::parse(test::read_file(dir / "v" / "keyslots.cbor"));
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots->slots.size(), 1u);
  // std::get throws for a slot of another kind, so this line also fails the test if the vault
  // chose something other than the keystore.
  EXPECT_EQ(std::get<KeystoreSlot>(slots->slots[0].kind).service, "Velk");
  EXPECT_FALSE(std::filesystem::exists(dir / "v" / "keyslots.key"));
}

// The next login's session finds the keyring that holds the key locked:
// opening the vault asks to unlock it; a refused question is said as such
// and leaves the vault as it was, for a later start to open.
TEST_F(GnomeKeyringVault, LockedKeyringIsUnlockedByAskingAndARefusalChangesNothing) {
  // The keyring is created with a password here. The runs below use the same HOME but start new
  // sessions without KEYRING_PASSWORD, so the daemon has to ask for it.
  auto created = run({"dbus-run-session", "--", "sh", VELK_KEYRING_SESSION, bin, "unlock", v, "Velk"},
                     env("keyring-pw"), dir.path());
  ASSERT_EQ(created.status, 0) << created.err;
  const auto slots_before = test::read_file(dir / "v" / "keyslots.cbor");
  const auto credential_before = test::read_file(dir / "v" / "app-credential.cbor");

  auto refused = run({"dbus-run-session", "--", VELK_KEYRING_PROMPTER, "cancel", bin, "unlock", v, "Velk"},
                     env(), dir.path());
  // The prompter exits with the status of the command it ran, so this 1 is velk-vault's own
  // failure code.
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(count(refused.err, "[prompter] asked\n"), 1) << refused.err;
  EXPECT_EQ(count(refused.err, "app secrets for Velk: platform keystore: Platform failure: the keyring "
                               "that holds the key stayed locked\n"),
            1)
      << refused.err;
  EXPECT_TRUE(ids_in(refused.out).empty()) << refused.out;
  EXPECT_EQ(test::read_file(dir / "v" / "keyslots.cbor"), slots_before);
  EXPECT_EQ(test::read_file(dir / "v" / "app-credential.cbor"), credential_before);
  // A refusal must not fall back to a key file, as happens when there is no keystore at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "v" / "keyslots.key"));

  // gnome-keyring took the whole line as the keyring's password.
  auto answered = run({"dbus-run-session", "--", VELK_KEYRING_PROMPTER, "password:keyring-pw\n", bin, "unlock",
                       v, "Velk"},
                      env(), dir.path());
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(count(answered.err, "[prompter] asked\n"), 1) << answered.err;
  EXPECT_EQ(count(answered.err, "unlocked via platform keystore\n"), 1) << answered.err;
  // Without this check the next comparison would also pass if both runs had printed no id.
  ASSERT_EQ(ids_in(created.out).size(), 1u) << created.out;
  EXPECT_EQ(ids_in(answered.out), ids_in(created.out));
  // Unlocking after the refusal uses the existing slot; a rewritten or added one would change
  // these bytes.
  EXPECT_EQ(test::read_file(dir / "v" / "keyslots.cbor"), slots_before);
}

}  // namespace
}  // namespace velk::keyslots
