// Runs the built velk-core as a child process (one core per process), with
// its standard output and error captured, and always reaps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace velk_test {

inline std::string core_binary() {
  const char* dir = getenv("VELK_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/libs/velk-core/velk-core";
}

class core_process {
 public:
  // Starts velk-core with `args` in working directory `cwd`.
  core_process(const std::vector<std::string>& args, const std::string& cwd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::string program = core_binary();
      std::vector<char*> argv{program.data()};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~core_process() {
    kill_now();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads output until `needle` shows on standard output or the child
  // exits or `seconds` pass. True when the needle was seen.
  bool wait_for_output(const std::string& needle, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (stdout_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return stdout_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Waits for the child to exit by itself and returns its exit status
  // (-1 when it had to be killed).
  int wait_exit(int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline && pump(100)) {
    }
    if (out_ >= 0 || err_ >= 0) {  // still running: give up on it
      kill_now();
      return -1;
    }
    // Both pipes closed: the child has exited.
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // One poll over both pipes; false once both reached end of file.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(fds, 2, timeout_ms) <= 0) return out_ >= 0 || err_ >= 0;
    read_into(&out_, fds[0].revents, &stdout_);
    read_into(&err_, fds[1].revents, &stderr_);
    return out_ >= 0 || err_ >= 0;
  }
  static void read_into(int* fd, short revents, std::string* text) {
    if (*fd < 0 || revents == 0) return;
    char buffer[4096];
    ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
    } else {
      close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace velk_test
