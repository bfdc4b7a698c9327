/*
 * Runs a child program in its own temporary directory and follows it through its process id and a
 * log file. The start functions turn the public settings into arguments, and launch() forks,
 * prepares directory, namespace and descriptors in the child, then executes the program. Waiting
 * is done by polling, with the whole log read again each time. A positive pid_ means a child that
 * has not been reaped yet; stop() and running() reset it after waitpid().
 */
#include "core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velk_test {

core_process::core_process() {
  char pattern[] = "/tmp/velk-app-test-XXXXXX";
  dir_ = mkdtemp(pattern);
}

core_process::~core_process() {
  // The child must be gone before the directory is removed, or it could still create files there.
  stop();
  if (stdin_fd >= 0) close(stdin_fd);
  if (stdout_fd >= 0) close(stdout_fd);
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string core_process::core_binary() {
  const char* build = getenv("VELK_BUILD_DIR");
  return std::string(build ? build : ".") + "/libs/velk-core/velk-core";
}

std::string core_process::host_binary() {
  const char* build = getenv("VELK_BUILD_DIR");
  return std::string(build ? build : ".") + "/libs/velk-core/velk-core-test-host";
}

uint16_t core_process::free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// With the default settings this gives "-n -b -p 0 -l". Flags go to the front or the back so that
// the port number stays right behind "-p".
std::vector<std::string> base_args(const core_process& core) {
  std::vector<std::string> args{"-p", std::to_string(core.listen ? core.listen_port : 0)};
  if (!core.broadcast) args.insert(args.begin(), "-b");
  if (!core.nearby_listen) args.push_back("-l");
  if (!core.outside_services) args.insert(args.begin(), "-n");
  return args;
}

}  // namespace

uint16_t core_process::node_port(int timeout_ms) const {
  if (!wait_for_log("Node port ", timeout_ms)) return 0;
  std::string text = log();
  // 10 is the length of "Node port "; atoi() stops at the first character after the digits.
  return static_cast<uint16_t>(std::atoi(text.c_str() + text.find("Node port ") + 10));
}

void core_process::start(const std::vector<std::string>& extra, bool stdio) {
  std::vector<std::string> args = base_args(*this);
  args.insert(args.end(), extra.begin(), extra.end());
  launch(core_binary(), args, stdio);
}

uint16_t core_process::start_on_free_port(
    const std::function<std::vector<std::string>(uint16_t)>& extra_for, const std::string& ready) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = free_port();
    start(extra_for(port));
    // Generous: a loaded machine starts a sanitized core slowly.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(ready) != std::string::npos) return port;
      // An early exit ends the wait at once. running() has then reaped the child and reset pid_,
      // so the next start() leaves no process behind.
      if (!running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running()) return 0;  // neither ready nor gone: not a lost port
  }
  return 0;
}

void core_process::start_host(const std::vector<std::string>& extra) {
  std::vector<std::string> args = base_args(*this);
  args.insert(args.begin(), (dir_ / "control.sock").string());
  args.insert(args.end(), extra.begin(), extra.end());
  launch(host_binary(), args, false);
}

void core_process::launch(const std::string& program, const std::vector<std::string>& args,
                          bool stdio) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (stdio) {
    pipe(in_pipe);
    pipe(out_pipe);
  }
  std::string log_path = (dir_ / "core.log").string();
  // Emptied before the child exists, so a wait never sees a previous run's lines.
  std::filesystem::remove(log_path);
  // exit_status() shows -1 until the child is reaped, then the raw waitpid() status, to be read
  // with WIFEXITED and its relatives.
  status_ = -1;
  pid_ = fork();
  if (pid_ == 0) {
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (chdir(dir_.c_str()) != 0) _exit(127);
    if (!netns.empty()) {
      int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      // Must come before execv(): a socket belongs to the namespace its process was in when it was
      // created.
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      close(ns);
    }
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (stdio) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
    } else {
      dup2(log, 1);
    }
    // Standard error goes to the log in both modes, so log waits also work with stdio set.
    dup2(log, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (stdio) {
    close(in_pipe[0]);
    // Without this the test would hold a write end itself and never read end of file from
    // stdout_fd.
    close(out_pipe[1]);
    stdin_fd = in_pipe[1];
    stdout_fd = out_pipe[0];
  }
}

void core_process::stop() {
  // Makes a second call harmless, and keeps kill() from getting -1, which addresses every process
  // the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  pid_ = -1;
}

bool core_process::running() {
  if (pid_ <= 0) return false;
  // WNOHANG returns 0 while the child lives. Resetting pid_ after reaping keeps stop() from
  // killing a stranger that got the same id.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string core_process::log() const {
  std::ifstream in(dir_ / "core.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool core_process::wait_for_log(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velk_test
