// A velk-core child process (or the in-process test host) in a private
// temporary directory, run with -n -b -l -p 0 unless set otherwise below,
// killed at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velk_test {

class core_process {
 public:
  // A fresh temporary directory for the core's files.
  core_process();
  ~core_process();
  core_process(const core_process&) = delete;
  core_process& operator=(const core_process&) = delete;

  // Starts the program with "-n -b -l -p 0" and the given extra arguments,
  // in the directory; its standard output and error go to a fresh "core.log" unless
  // stdio is set, in which case standard input and output become pipes
  // (stdin_fd / stdout_fd, owned by the caller after start).
  void start(const std::vector<std::string>& extra, bool stdio = false);
  // start() with the extra arguments made for a TCP port that was free a
  // moment ago. Another process may take the port before the core binds it,
  // so a core that exits before its log shows `ready` is started again on
  // another port. The port in use, or 0 when no start came that far.
  uint16_t start_on_free_port(const std::function<std::vector<std::string>(uint16_t)>& extra_for,
                              const std::string& ready);
  // start() with the test host: the host's first argument is the control
  // socket path, the rest are the core's.
  void start_host(const std::vector<std::string>& extra);
  // Kills the process and waits for it (the directory stays).
  void stop();
  // The port from the core's "Node port %d" line, 0 when it never came.
  uint16_t node_port(int timeout_ms = 10000) const;

  // Set before start: the core accepts core-to-core links on this port (0:
  // any) instead of an ephemeral one.
  bool listen = false;
  uint16_t listen_port = 0;
  // Set before start: the network namespace (a name under /var/run/netns)
  // the core runs in; empty for the test's own.
  std::string netns;
  // Set before start: leave out -b, so the core announces itself on the
  // local network. Only for a core in a namespace the test made, as its
  // broadcasts must stay there.
  bool broadcast = false;
  // Set before start: leave out -l, so the core opens the local-discovery
  // socket on its fixed port. Only for a core in a namespace the test made.
  bool nearby_listen = false;
  // Set before start: leave out -n, so relay clients run. Only for a core in
  // a namespace the test made, as its outside endpoints must stay there.
  bool outside_services = false;

  const std::filesystem::path& dir() const { return dir_; }
  std::string log() const;
  // Waits until the log contains the text (at most a minute, a safety net).
  bool wait_for_log(const std::string& text, int timeout_ms = 60000) const;
  // Whether the process is still running (false once it has exited).
  bool running();
  int exit_status() const { return status_; }
  pid_t pid() const { return pid_; }

  int stdin_fd = -1;
  int stdout_fd = -1;

  static std::string core_binary();
  static std::string host_binary();
  // A TCP port that was free a moment ago on 127.0.0.1.
  static uint16_t free_port();

 private:
  void launch(const std::string& program, const std::vector<std::string>& args, bool stdio);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace velk_test
