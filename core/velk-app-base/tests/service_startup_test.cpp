/*
 * Exercises service start-up from its small helpers up to a whole embedded core. The helpers run
 * directly, with a manual clock and a fake slot probe in place of a core. Failing starts and the
 * socket client run start_services in this process, and code that ends the process runs in death
 * tests. Since a process can hold only one core, the embedded tests launch a separate host program
 * and search its captured output for expected lines. Environment, current directory and log output
 * belong to the whole process, so a test that changes the directory or the log output here puts it
 * back.
 */
#include "velk/app_base/service_startup.h"

#include "velk/app_base/log_facade.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velk/app_base/app_databases.h"
#include "velk/core/state_lock.h"
#include "velk/keyslots/app_vault.h"
#include "velk/keyslots/sealed.h"

namespace velk::app_base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each caller a fresh directory, which the caller removes. mkdtemp writes the unique name
// over the X characters in place, so it needs a writable buffer and not a constant string.
fs::path make_temp() {
  std::string tmpl = (fs::temp_directory_path() / "velk-startup-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search for a line and not as an error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Absent arguments and an empty list are different: nullopt brings in the defaults, while an empty
// list is taken as given and leaves just the name.
TEST(BuildKernelArgvTest, NameFirstThenTheArgumentsOrTheDefaults) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    Args args;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"Dashboard", "-t", "inproc", "-b", "-l"}},
      {std::vector<std::string>{}, {"Dashboard"}},
      {std::vector<std::string>{"-t", "inproc", "-n", "-b", "-l", "-p", "0"},
       {"Dashboard", "-t", "inproc", "-n", "-b", "-l", "-p", "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_kernel_argv("Dashboard", c.args), c.expected);
}

// Only a value that follows -t counts, so the unix: value after -d is ignored. With a.sock and
// then b.sock the later one wins, and unix: with no path after it is the same as having no socket.
TEST(EmbeddedCoreSocketTest, TheLastUnixTransportOfTheCoresArguments) {
  using Args = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {Args{{"-t", "inproc", "-b", "-l"}}, std::nullopt},
      {Args{{"-t", "inproc", "-t", "unix:/run/a.sock", "-p", "0"}}, "/run/a.sock"},
      {Args{{"-t", "unix:a.sock", "-t", "unix:b.sock"}}, "b.sock"},
      {Args{{"-t", "unix:"}}, std::nullopt},
      {Args{{"-d", "unix:/run/a.sock"}}, std::nullopt},
  };
  for (const auto& [args, socket] : cases) EXPECT_EQ(embedded_core_socket(args), socket);
}

// The manual clock made with true moves on when it is slept on, so five seconds pass without real
// waiting. Polls are 50 ms apart: the one at 5000 ms does not yet give up, and the one at 5050 ms
// is the last, which makes 5050 / 50 + 1 = 102.
TEST(WaitInprocFdTest, ASlotThatNeverComesFailsJustAfterFiveSeconds) {
  sdk::ManualClock clock(true);
  const auto start = clock.now();
  int polls = 0;
  auto fd = wait_inproc_fd(0, kSlotWaitDeadline, [&](int index) { ++polls; EXPECT_EQ(index, 0); return -1; }, clock);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), "kernel inproc fd 0 never became available");
  const auto waited = clock.now() - start;
  EXPECT_GE(waited, 5s);
  EXPECT_LE(waited, 5050ms);
  EXPECT_EQ(polls, 102);  // at 0, 50, ..., 5050 ms
}

// The polls at 0, 50 and 100 ms come before the slot exists and get -1. The fourth, at 150 ms, is
// the first at or past 120 ms and gets 17, so the wait ends up to one interval after the slot
// appears.
TEST(WaitInprocFdTest, ASlotMadeAfter120MsIsFoundOnTheFourthPoll) {
  sdk::ManualClock clock(true);
  const auto start = clock.now();
  int polls = 0;
  auto fd = wait_inproc_fd(0, kSlotWaitDeadline, [&](int) {
    ++polls;
    return clock.now() - start >= 120ms ? 17 : -1;
  }, clock);
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(fd.value(), 17);
  EXPECT_EQ(polls, 4);
  EXPECT_EQ(clock.now() - start, 150ms);
}

class StartServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELK_KEYSTORE", "off", 1);
    dir = make_temp();
  }
  // Runs after the locals of the test body are destroyed, so services started there have been let
  // go before their directory is deleted.
  void TearDown() override { fs::remove_all(dir); }

  // On failure this records the error but lets the test go on with a null pointer, which
  // start_services refuses with its own message. Tests unlock the vault beside the state
  // directory, so a state directory that cannot be made does not disturb it.
  keyslots::SharedAppSecrets vault(const fs::path& at) {
    auto secrets = keyslots::AppVault::unlock(at, "Velk");
    EXPECT_TRUE(secrets.ok()) << (secrets ? "" : secrets.error());
    return secrets ? secrets.value() : nullptr;
  }

  fs::path dir;
  // A member and not a local of the test body, so it outlives the services that run on it.
  sdk::Executor runtime{1};
};

// A regular file stands where a parent directory is needed, so creating the state directory fails
// with "Not a directory". Silent stderr, zero polls and an unchanged current directory together
// show that the failure comes before the first progress line, the wait for the slot and the change
// of directory.
TEST_F(StartServicesTest, AStateDirectoryThatCannotBeMadeFailsBeforeAnythingStarts) {
  std::ofstream(dir / "file") << "x";
  int polls = 0;
  KernelEntry entry{[&](int) { ++polls; return -1; }, std::make_shared<sdk::ManualClock>(true)};
  ServiceOptions options{Embedded{{"dashboard"}, std::nullopt}, dir / "file" / "core", "Dashboard",
                         vault(dir / "vault"), nullptr};
  const fs::path cwd = fs::current_path();
  ::testing::internal::CaptureStderr();
  auto started = start_services(std::move(options), runtime, entry);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "create state dir " + (dir / "file" / "core").string() + ": Not a directory");
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(fs::current_path(), cwd);
}

// The check holds for a socket client too, not only for an embedded core.
TEST_F(StartServicesTest, WithoutAVaultNothingStarts) {
  ServiceOptions options{SocketClient{dir / "core.sock", {"dashboard"}, false}, dir / "core", "Dashboard",
                         nullptr, nullptr};
  auto started = start_services(std::move(options), runtime);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "services: no app secrets");
}

// Start-up does not depend on a reachable core: nothing listens on nobody.sock, yet the services
// come up with a kernel link and the login state normal. Unlike an embedded start, a socket client
// leaves the current directory alone.
TEST_F(StartServicesTest, ASocketClientStartsWithNoCoreListeningAndKeysDsDb) {
  const fs::path state = dir / "state";
  auto secrets = vault(dir / "vault");
  ServiceOptions options{SocketClient{dir / "nobody.sock", {"dashboard"}, true}, state, "Dashboard", secrets,
                         nullptr};
  const fs::path cwd = fs::current_path();
  ::testing::internal::CaptureStderr();
  auto started = start_services(std::move(options), runtime);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_EQ(printed, "velk-app-base: state dir = " + state.string() +
                         "\nvelk-app-base: connecting to kernel at " + (dir / "nobody.sock").string() +
                         " (admin=true)\nvelk-app-base: services initialised (socket-client)\n");
  const auto& services = *started.value();
  EXPECT_NE(services.kernel, nullptr);
  EXPECT_EQ(services.secrets, secrets);
  EXPECT_NE(services.store->signer, nullptr);
  EXPECT_NE(services.store->verifier, nullptr);
  EXPECT_EQ(services.login->get(), LoginState::normal());

  // ds.db is keyed with the vault's "ds" key and no other.
  keyslots::Key32 derived = keyslots::derive_key(secrets->master().span(), "ds");
  document::DatabaseKey ds_key{};
  std::copy(derived.data(), derived.data() + 32, ds_key.begin());
  // The services are still alive here, so this is a second opening of the same database beside
  // theirs. Flipping one bit of the key must then be enough to make the opening fail, which shows
  // that the first success was due to the key.
  EXPECT_TRUE(open_ds(state, nullptr, nullptr, ds_key, runtime).ok());
  ds_key[0] ^= 1;
  EXPECT_FALSE(open_ds(state, nullptr, nullptr, ds_key, runtime).ok());
}

TEST(AppRuntimeTest, OneRuntimePerProcess) { EXPECT_EQ(&app_runtime(), &app_runtime()); }

// The length 4 is passed explicitly because a string built from the bare literal would end at the
// NUL. As a C argument the element would be cut to "-t" without notice, so it is refused instead.
TEST(RunCoreWithArgvTest, AnElementHoldingNulStopsBeforeTheCore) {
  EXPECT_THROW(run_core_with_argv({"Dashboard", std::string("-t\0x", 4)}), Panic);
}

// The pattern is anchored at both ends, so a line from the atexit handler would break the match.
// That is how the test proves that exit handlers do not run.
TEST(RunSetupDeathTest, AFailedSetUpPrintsOneFatalLineAndExitsWithoutCleanUp) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        run_setup("Velk", [] { return Result<void, std::string>(err(std::string("boom"))); });
      },
      ::testing::ExitedWithCode(1), "^\\[fatal\\] Velk failed to start: boom\n$");
}

// A desktop program shows the reason too: after the fatal line, before the
// exit, and with the same text.
TEST(RunSetupDeathTest, TheExplanationGetsTheTextAfterTheFatalLineAndTheExitStillFollows) {
  EXPECT_EXIT(run_setup(
                  "Velk", [] { return Result<void, std::string>(err(std::string("boom"))); },
                  [](const std::string& text) { std::fprintf(stderr, "explained: %s\n", text.c_str()); }),
              ::testing::ExitedWithCode(1), "^\\[fatal\\] Velk failed to start: boom\nexplained: boom\n$");
}

TEST(RunSetupDeathTest, AnInstalledLogOutputGetsTheFailureAsAnErrorRecord) {
  // The facade's output writes to stderr here so the death test can see it.
  struct ToStderr final : LogOutput {
    // A string_view need not end in NUL, so the length is passed with each text, as the int that
    // the format requires.
    void write(LogLevel level, std::string_view target, std::string_view text) override {
      std::fprintf(stderr, "record %d %.*s: %.*s\n", static_cast<int>(level),
                   static_cast<int>(target.size()), target.data(), static_cast<int>(text.size()),
                   text.data());
    }
  };
  EXPECT_EXIT(
      {
        set_log_output(std::make_shared<ToStderr>(), LogLevel::Error);
        run_setup("Velk", [] { return Result<void, std::string>(err(std::string("boom"))); });
      },
      ::testing::ExitedWithCode(1),
      "^\\[fatal\\] Velk failed to start: boom\nrecord 1 velk_app_base: \\[fatal\\] Velk failed "
      "to start: boom\n$");
}

TEST(LogFacadeTest, NothingIsTakenUntilAnOutputIsInstalledAndLevelsAboveItsMaxAreDropped) {
  struct Recording final : LogOutput {
    std::vector<std::string> lines;
    void write(LogLevel, std::string_view target, std::string_view text) override {
      lines.push_back(std::string(target) + ": " + std::string(text));
    }
  };
  // Holds only while no earlier test in this process has left an output installed, which is also
  // why this test removes its own before it ends.
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  log_record(LogLevel::Error, "t", "dropped");
  auto out = std::make_shared<Recording>();
  set_log_output(out, LogLevel::Warn);
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  EXPECT_FALSE(log_enabled(LogLevel::Info));
  log_record(LogLevel::Warn, "velk_dir", "kept");
  log_record(LogLevel::Debug, "velk_dir", "too fine");
  // A null output switches the facade off again. The test keeps its own shared pointer, so the
  // recorded lines can still be read afterwards.
  set_log_output(nullptr);
  log_record(LogLevel::Error, "t", "after removal");
  EXPECT_EQ(out->lines, std::vector<std::string>{"velk_dir: kept"});
}

// On success run_setup gives control back to its caller. Had it taken the failure path, the whole
// test process would have ended here.
TEST(RunSetupTest, ASuccessfulSetUpReturns) {
  bool ran = false;
  run_setup("Velk", [&] { ran = true; return Result<void, std::string>(); });
  EXPECT_TRUE(ran);
}

#ifdef VELK_STARTUP_HOST_BIN

// Runs the start-up host on `state` and gives its stdout and stderr.
std::string run_host(const fs::path& state, const fs::path& log, const std::vector<std::string>& extra_args = {},
                     const std::vector<std::string>& extra_env = {}) {
  // Made before the fork: another thread may hold the allocator's lock at
  // the fork, so the child only makes async-signal-safe calls.
  const std::string out = log.string();
  // These two settings replace the inherited ones, which the loop below leaves out so that neither
  // name appears twice. HOME points at the parent of the state directory, which keeps the host's
  // home inside the temporary directory.
  std::vector<std::string> environment{"VELK_KEYSTORE=off", "HOME=" + state.parent_path().string()};
  environment.insert(environment.end(), extra_env.begin(), extra_env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("VELK_KEYSTORE=") && !entry.starts_with("HOME=")) environment.emplace_back(entry);
  }
  std::vector<char*> envp;
  // The pointers refer to the strings' own buffers, so environment must not grow or change from
  // here until execve. The same holds for args below, which is why the extra arguments are added
  // before its pointers are taken.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{VELK_STARTUP_HOST_BIN, state.string(), "-t", "inproc", "-n", "-b", "-l", "-p", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both streams share one open file and therefore one offset, so neither overwrites the other.
    // Truncation makes sure the log holds this run alone.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // Waits at least 30 seconds, 3000 rounds of 10 ms, before the child is killed and reaped. The
  // exit status is not looked at: a host that could not be executed or that failed is noticed by
  // the lines its log lacks.
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return read_file(log);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The prefix marks a killed host in the failure message, and what it printed up to then is kept.
  return "timed out\n" + read_file(log);
}

// Both runs use the same state directory: the first creates the database and the second has to
// open what the first left. Each host is a process of its own, as one process cannot run two
// cores.
TEST(EmbeddedStartupTest, RunsTheCoreInProcessAndReopensItsDatabase) {
  ::setenv("VELK_KEYSTORE", "off", 1);
  const fs::path dir = make_temp();
  const fs::path state = dir / "state";
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    const std::string out = run_host(state, dir / (std::string(run) + ".log"));
    EXPECT_NE(out.find("velk-app-base: state dir = " + state.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("velk-app-base: kernel inproc fd = "), std::string::npos) << out;
    EXPECT_NE(out.find("velk-app-base: services initialised (embedded)\n"), std::string::npos) << out;
    // The host reports the directory it really is in, with symbolic links resolved, so the
    // expected path is resolved too. That requires the directory to exist, which it does once the
    // host has run.
    EXPECT_NE(out.find("cwd=" + fs::canonical(state).string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("login=normal\n"), std::string::npos) << out;
    EXPECT_NE(out.find("identities=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("connected\n"), std::string::npos) << out;
  }
  // The database the core's host left behind opens with the vault's key only.
  auto secrets = keyslots::AppVault::unlock(state, "Velk");
  ASSERT_TRUE(secrets.ok());
  // Derives the database key from the vault on its own, so the opening below checks the file
  // against the vault and not against anything the host reported.
  keyslots::Key32 derived = keyslots::derive_key(secrets.value()->master().span(), "ds");
  document::DatabaseKey key{};
  std::copy(derived.data(), derived.data() + 32, key.begin());
  sdk::Executor runtime(1);
  EXPECT_TRUE(open_ds(state, nullptr, nullptr, key, runtime).ok());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. An unencrypted SQLite file begins with this text, and the database must not.
  EXPECT_NE(read_file(state / "ds.db").rfind("SQLite format 3", 0), 0u);
  fs::remove_all(dir);
}

// A folder whose core is held elsewhere (a stopped or hung core that the
// single-instance probe could not reach) is a start failure with the
// holder's process id, so that the program can show it; the embedded core
// is never started beside the other one.
TEST(EmbeddedStartupTest, AStateFolderInUseIsAStartFailureNamingTheHolder) {
  ::setenv("VELK_KEYSTORE", "off", 1);
  const fs::path dir = make_temp();
  const fs::path state = dir / "state";
  // A first run creates the folder and shows that it starts normally, so the refusal later can
  // only come from the lock.
  const std::string first = run_host(state, dir / "first.log");
  ASSERT_NE(first.find("connected\n"), std::string::npos) << first;

  // This process takes the folder, as a running core would.
  const fs::path cwd = fs::current_path();
  // The lock is taken on the current directory, so this process has to step into the folder for
  // the call and back out afterwards. The lock stays held after the step back, and the second host
  // runs into it.
  fs::current_path(state);
  std::string refusal;
  ASSERT_TRUE(velk_state_folder_lock(&refusal)) << refusal;
  fs::current_path(cwd);

  const std::string out = run_host(state, dir / "second.log");
  // The holder named is this test process, so its own process id is expected in the message.
  EXPECT_NE(out.find("error=velk-core: the state folder " + fs::canonical(state).string() + " is in use by process " +
                     std::to_string(::getpid()) + "; only one core may use a state folder at a time\n"),
            std::string::npos)
      << out;
  // The host never got as far as having a slot, so no core was running beside the holder.
  EXPECT_EQ(out.find("kernel inproc fd"), std::string::npos) << out;
  fs::remove_all(dir);
}

// The in-process slot is made once: when its stream ends (as after a read
// error) the link logs in again on the core's own socket, and core calls work.
TEST(EmbeddedStartupTest, ALostInProcessLinkComesBackOnTheCoresSocket) {
  ::setenv("VELK_KEYSTORE", "off", 1);
  const fs::path dir = make_temp();
  const fs::path state = dir / "state";
  // The unix transport comes on top of the in-process one and gives the link a socket to return
  // to. For the variable only its presence counts, not its value. The host then tries for about 15
  // seconds, 150 rounds of 100 ms, which fits in the 30 seconds run_host allows.
  const std::string out = run_host(state, dir / "cut.log", {"-t", "unix:" + (state / "c.sock").string()},
                                   {"VELK_STARTUP_HOST_CUT_LINK=1"});
  EXPECT_NE(out.find("identities=0\n"), std::string::npos) << out;
  // This line is printed only after a core call has succeeded again, so it proves a working login
  // on the new link and not just an open socket.
  EXPECT_NE(out.find("identities after the cut=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("connected\n"), std::string::npos) << out;
  fs::remove_all(dir);
}

#endif

}  // namespace
}  // namespace velk::app_base
