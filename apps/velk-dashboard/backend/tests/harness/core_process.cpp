/*
 * Runs the core through start_child and takes an answer on its socket as the sign that it is up.
 * start() keeps the pid for kill_now(), which the destructor also calls; a pid_ of -1 means there
 * is no child, so start() works again after a kill.
 */
#include "core_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "velk/dashboard/single_instance.h"

namespace velk::dashboard::testing {

CoreProcess::CoreProcess(std::filesystem::path program, std::filesystem::path dir)
    : program_(std::move(program)), dir_(std::move(dir)), socket_(dir_ / "core.sock"), log_(dir_ / "core.log") {
  std::filesystem::create_directories(dir_);
}

CoreProcess::~CoreProcess() { kill_now(); }

bool CoreProcess::start() {
  if (pid_ > 0) return false;
  ChildSpec spec;
  spec.argv = {program_.string(), "-t", "unix:" + socket_.string(), "-n", "-b", "-l", "-p", "0"};
  spec.log = log_;
  // 0 on the first start, which empties the log; later starts append.
  spec.append_log = runs_++ > 0;
  spec.cwd = dir_;
  pid_ = start_child(spec).pid;
  if (pid_ < 0) return false;
  // A killed core leaves its socket file behind; a new run replaces it, so
  // only an answer means this run is listening.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (core_answers(socket_)) return true;
    int status = 0;
    // An exit seen here has been reaped, so pid_ is cleared: the system may give that number to
    // another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout pid_ stays set, so kill_now() still ends the child.
  return false;
}

void CoreProcess::kill_now() {
  kill_child(pid_);
  pid_ = -1;
}

std::string CoreProcess::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velk::dashboard::testing
