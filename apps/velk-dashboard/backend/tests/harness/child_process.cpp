/*
 * Starts a program with fork and exec and reaps it by its pid. start_child gives back the pid and,
 * with pipes, the parent's two ends, which are the caller's to close. The pid then goes to
 * end_child or kill_child, and both do nothing for a pid of 0 or below.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace velk::dashboard::testing {

Child start_child(const ChildSpec& spec) {
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  std::vector<std::string> args = spec.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = spec.log.string();
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  // Close-on-exec stays with the original descriptors: a dup2 onto another number makes a copy
  // without the flag, so standard input, output and error survive the exec.
  const int log_flags = O_WRONLY | O_CREAT | O_CLOEXEC | (spec.append_log ? O_APPEND : O_TRUNC);

  Child child;
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (spec.pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) return child;
  child.pid = ::fork();
  if (child.pid == 0) {
    const int log_fd = ::open(log.c_str(), log_flags, 0600);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(spec.pipes ? to_child[0] : null_fd, 0);
    ::dup2(spec.pipes ? from_child[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    // _exit runs no exit handlers and flushes no stdio buffers, which after the fork are copies of
    // the parent's.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (spec.pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    child.in = to_child[1];
    child.out = from_child[0];
    if (child.pid < 0) {
      ::close(child.in);
      ::close(child.out);
      child.in = child.out = -1;
    }
  }
  if (child.pid < 0) child.pid = -1;
  return child;
}

void end_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + grace;
  // waitpid gives 0 only while the child still runs; the pid of a reaped child, or -1, ends the
  // loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill_child(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace velk::dashboard::testing
