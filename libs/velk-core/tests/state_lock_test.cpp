// One state folder, one core: a second core on a folder in use is refused
// with the holder's process id and leaves the first core's files alone; a
// holder killed outright frees the folder at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "test_support.h"
#include "velk/core/state_lock.h"

namespace state_lock_test {

namespace fs = std::filesystem;

const char kStarted[] = "ICE off (-n)\n";

std::vector<std::string> core_args(const fs::path& dir, const char* socket) {
  return {"-n", "-b", "-l", "-p", "0", "-t", "unix:" + (dir / socket).string()};
}

TEST(StateLock, ASecondCoreOnTheFolderIsRefusedAndAKilledHolderFreesIt) {
  velk_test::temp_dir dir;
  velk_test::core_process first(core_args(dir.path(), "a.sock"), dir.path());
  ASSERT_TRUE(first.wait_for_output(kStarted)) << first.out() << first.err();
  const auto files = velk_test::regular_files(dir.path());
  ASSERT_TRUE(files.count("velk.conf"));

  velk_test::core_process second(core_args(dir.path(), "b.sock"), dir.path());
  EXPECT_EQ(second.wait_exit(10), 1) << second.out();
  const std::string refusal = "velk-core: the state folder " + fs::canonical(dir.path()).string() +
                              " is in use by process " + std::to_string(first.pid()) +
                              "; only one core may use a state folder at a time\n";
  EXPECT_TRUE(second.out().ends_with(refusal)) << second.out();
  EXPECT_FALSE(fs::exists(dir.path() / "b.sock")) << "the refused core started nothing";
  EXPECT_TRUE(first.running());
  EXPECT_EQ(velk_test::regular_files(dir.path()), files) << "the first core's files are untouched";

  first.kill_now();  // SIGKILL: no clean-up of any kind
  velk_test::core_process third(core_args(dir.path(), "c.sock"), dir.path());
  EXPECT_TRUE(third.wait_for_output(kStarted)) << third.out() << third.err();
  EXPECT_TRUE(third.running());
}

// In one process the lock is taken once per folder: the desktop program
// takes it before it starts its embedded core, which takes it again. The
// program's own instance lock on velk.lock in the same folder stands
// beside it.
TEST(StateLock, TheHoldingProcessMayAskAgainBesideTheProgramsInstanceLock) {
  velk_test::temp_dir dir;
  const int instance = ::open("velk.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(instance, 0);
  ASSERT_EQ(::flock(instance, LOCK_EX | LOCK_NB), 0);
  std::string refusal;
  ASSERT_TRUE(velk_state_folder_lock(&refusal)) << refusal;
  EXPECT_TRUE(velk_state_folder_lock(&refusal)) << refusal;
  std::ifstream in(dir.path() / kVelkStateLockFile);
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, std::to_string(getpid()));
  ::close(instance);
}

}  // namespace state_lock_test
