/*
 * Gives each process test a private X server, session bus and set of folders, and runs programs
 * inside them while collecting their standard error. A ShellSession starts Xvfb, then dbus-daemon,
 * then builds the environment that start() hands to a Child. A Child runs one thread that splits
 * the pipe into lines and one that watches for the exit; both publish under mu_ and wake the
 * waiting test through cv_. Children should be gone before their session, whose destructor stops
 * both servers and deletes the folders.
 */
#include "shell_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace velk::shell::testing {

namespace {

// Everything the child needs is built before fork: the child only calls
// async-signal-safe functions.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>* env, int out_fd,
            int err_fd, int keep_fd = -1, bool own_group = false) {
  // The pointers refer to the caller's strings, which stay alive until exec. A null env passes on
  // the test's own environment; otherwise the child gets exactly the entries of the map. A program
  // that cannot be executed shows up as exit status 127.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& [k, v] : *env) env_text.push_back(k + "=" + v);
    // Pointers are taken only once env_text is complete, since a growing vector would move its
    // strings and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (own_group) ::setpgid(0, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  // The copies made by dup2 stay open across exec, but keep_fd is passed under its own number, so
  // its close-on-exec flag has to be cleared here.
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Reading one byte at a time leaves whatever follows the newline in the pipe. On timeout or end
  // of file the text so far is returned, so an empty result means nothing arrived.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void stop(pid_t pid) {
  // kill with 0 or -1 would signal the test's own process group or every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A group of its own: the web engine's helper processes end with it.
  pid_ = spawn(argv, &env, -1, fds[1], -1, /*own_group=*/true);
  ::close(fds[1]);
  err_fd_ = fds[0];
  // The program's helper processes inherit standard error, so the pipe may
  // outlive the program: lines are read until the test is done with it.
  reader_ = std::thread([this] {
    // Carries an unfinished line over to the next read: "ab\ncd" stores "ab" and keeps "cd" until
    // its newline comes.
    std::string line;
    char buf[4096];
    while (!stop_) {
      pollfd p{err_fd_, POLLIN, 0};
      // The short timeout lets the loop notice stop_ even when the pipe stays silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(err_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lines_.push_back(line);
          line.clear();
        } else {
          line += buf[i];
        }
      }
      cv_.notify_all();
    }
  });
  // The exit is observed without reaping: the pid stays ours until the
  // destructor reaps it, so killing it there can never hit another process.
  waiter_ = std::thread([this] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ::usleep(100'000);  // the last lines still in the pipe
    std::lock_guard lock(mu_);
    exited_ = true;
    // A normal exit gives its own code, a signal 128 plus its number, so SIGKILL (9) reads as 137.
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    cv_.notify_all();
  });
}

// The order matters: the kill makes the waiter's waitid return, the waiter is joined before
// waitpid reaps the pid it watches, and the descriptor is closed only after the reader has stopped
// using it.
Child::~Child() {
  if (::testing::Test::HasFailure()) {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "--- standard error of the program ---\n");
    for (const auto& l : lines_) std::fprintf(stderr, "%s\n", l.c_str());
  }
  ::kill(-pid_, SIGKILL);  // the group is ours: its leader is not reaped yet
  waiter_.join();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  stop_ = true;
  reader_.join();
  ::close(err_fd_);
}

// Searches from the first line on every call, so a line printed before the call also matches, and
// a timeout of 0 checks what has arrived so far. pred runs with mu_ held.
std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t seen = 0;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (pred(lines_[seen])) return lines_[seen];
    }
    // Checked after the scan, so lines from a program that has already ended are still found.
    if (exited_) return std::nullopt;
    if (cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> Child::wait_line_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
  return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
}

std::vector<std::string> Child::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Does not reap the process, so it can be called repeatedly and gives the same status each time.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return exited_; })) return std::nullopt;
  return status_;
}

ShellSession::ShellSession() {
  char tmpl[] = "/tmp/velk-shell-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  for (const char* d : {"home", "config", "data", "cache", "xdg-data", "run"}) {
    std::filesystem::create_directories(root_ / d);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Xvfb picks a free display and writes its number to the descriptor.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // A number of 3 or above cannot be overwritten when spawn puts /dev/null on descriptors 1 and 2.
  const int keep = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(keep), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                nullptr, devnull, devnull, keep);
  ::close(keep);
  ::close(fds[1]);
  // The parent's write ends are closed by now, so an Xvfb that dies early gives end of file at
  // once instead of using up the 60 seconds.
  const std::string number = read_line(fds[0], 60s);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = std::atoi(number.c_str());

  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, nullptr, fds[1],
                devnull);
  ::close(fds[1]);
  ::close(devnull);
  bus_ = read_line(fds[0], 60s);
  ::close(fds[0]);

  const char* path = std::getenv("PATH");
  // Filled last because it needs the display number and bus address. Tests may change entries
  // until they call start().
  env = {
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"DISPLAY", display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"HOME", (root_ / "home").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      // No desktop handlers: the system opener cannot start a browser.
      {"XDG_DATA_DIRS", (root_ / "xdg-data").string()},
      {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"},
      {"GSETTINGS_BACKEND", "memory"},
      {"XDG_RUNTIME_DIR", (root_ / "run").string()},
      {"VELK_SOCKET", socket_path().string()},
      {"VELK_SHELL_TEST_DISMISS_MS", "200"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"UBSAN_OPTIONS", std::string("print_stacktrace=1:suppressions=") + VELK_SHELL_UBSAN_SUPPRESSIONS},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
}

ShellSession::~ShellSession() {
  stop(dbus_);
  stop(xvfb_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::unique_ptr<Child> ShellSession::start_echo() { return start({VELK_SHELL_ECHO_BIN}); }

std::unique_ptr<Child> ShellSession::start(const std::vector<std::string>& argv) {
  return std::make_unique<Child>(argv, env);
}

// Returns the printed reply, or nullopt if gdbus exits with an error. The output is read to its
// end before waitpid, since a reply larger than the pipe's buffer would otherwise block both
// sides.
std::optional<std::string> ShellSession::gdbus(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gdbus", "call", "--address", bus_};
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, nullptr, fds[1], devnull);
  ::close(fds[1]);
  ::close(devnull);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool ShellSession::tray_item_caught_up(std::string registered) {
  // Keeps the first name only: "name\n" becomes "name", and text without a newline stays whole.
  registered = registered.substr(0, registered.find('\n'));
  return gdbus({"--dest", registered, "--object-path", "/StatusNotifierItem", "--method",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Id"})
      .has_value();
}

// Empty subfolders are allowed. dir itself must exist, or the iterator throws.
bool no_files_under(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) return false;
  }
  return true;
}

}  // namespace velk::shell::testing
