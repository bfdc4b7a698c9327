// A private desktop for one shell process: an Xvfb display, a D-Bus session
// bus, empty home and XDG folders, and the program with its standard error
// read line by line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::shell::testing {

using namespace std::chrono_literals;

// A child process whose standard error is collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for a line matching `pred`; returns it, or nothing at timeout.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout = 90s);
  std::optional<std::string> wait_line_starting(const std::string& prefix, std::chrono::milliseconds timeout = 90s);
  std::vector<std::string> lines();
  // Waits for the exit status; nothing at timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 90s);

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::thread waiter_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  int status_ = -1;
};

class ShellSession {
 public:
  ShellSession();
  ~ShellSession();

  const std::filesystem::path& root() const { return root_; }
  std::string display() const { return ":" + std::to_string(display_); }
  const std::string& bus_address() const { return bus_; }
  std::filesystem::path socket_path() const { return root_ / "run" / "core.sock"; }

  // The environment the program runs with; tests may add to it.
  std::map<std::string, std::string> env;

  std::unique_ptr<Child> start_echo();
  // Starts `argv` with the session's environment.
  std::unique_ptr<Child> start(const std::vector<std::string>& argv);

  // Runs gdbus against the session bus; its standard output, or nothing
  // when it fails.
  std::optional<std::string> gdbus(const std::vector<std::string>& args);
  // Returns once the program whose tray item is `registered` (the name a
  // tray host was given) has handled what the bus told it before this call,
  // a tray host leaving among it: its item answers a property read from the
  // same main loop, after the messages queued before it. False when it does
  // not answer.
  bool tray_item_caught_up(std::string registered);

 private:
  std::filesystem::path root_;
  int display_ = -1;
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  std::string bus_;
};

// Whether a folder holds no file at any depth.
bool no_files_under(const std::filesystem::path& dir);

}  // namespace velk::shell::testing
