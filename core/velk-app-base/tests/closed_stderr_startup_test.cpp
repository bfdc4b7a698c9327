// A program that embeds the core, started with standard error closed (as
// some launchers and service managers do), fills descriptors 0 to 2 before
// it opens any file: else the state folder's lock (velk-core.lock), taken
// on the caller's thread, would be descriptor 2 and receive everything
// meant for the terminal over the holder's process id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "velk/core/state_lock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef VELK_STARTUP_HOST_BIN

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ClosedStandardError, TheCoreLockFileReceivesNothingMeantForTheTerminal) {
  std::string tmpl = (fs::temp_directory_path() / "velk-closed-stderr-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path state = dir / "state";
  const std::string out = (dir / "out.log").string();
  std::vector<std::string> environment{"VELK_KEYSTORE=off", "HOME=" + dir.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("VELK_KEYSTORE=") && !entry.starts_with("HOME=")) environment.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{VELK_STARTUP_HOST_BIN, state.string(), "-t", "inproc", "-n", "-b", "-l", "-p", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    if (fd != 1) ::close(fd);
    ::close(2);  // standard error closed; 0 and 1 open
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string log = slurp(out);
  ASSERT_NE(log.find("connected\n"), std::string::npos) << log;
  EXPECT_EQ(slurp(state / kVelkStateLockFile), std::to_string(pid) + "\n")
      << "the lock file holds more than the holder's pid: it took descriptor 2";
  fs::remove_all(dir);
}

#endif

}  // namespace
