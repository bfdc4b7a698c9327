// A test program run as a child process: its standard input and output
// either pipes to the test or closed, its standard error (and, without
// pipes, its standard output too) in a log file the test reads on failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::dashboard::testing {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::filesystem::path log;
  bool append_log = false;  // a restarted child adds to its log
  std::optional<std::filesystem::path> cwd;
  bool pipes = false;
};

struct Child {
  pid_t pid = -1;  // -1: it could not be started
  int in = -1;     // with pipes: the child's standard input, to write
  int out = -1;    // with pipes: the child's standard output, to read
};

Child start_child(const ChildSpec& spec);
// Waits up to `grace` for the child to exit by itself, then kills it with
// SIGKILL; reaps it either way.
void end_child(pid_t pid, std::chrono::milliseconds grace);
// Kills at once, as a crash or power cut would, and reaps.
void kill_child(pid_t pid);

}  // namespace velk::dashboard::testing
