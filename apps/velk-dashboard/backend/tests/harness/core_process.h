// A peer core in a process of its own, the way an app that does not embed
// one reaches it: offline, on an ephemeral loopback port, with its app
// socket in its own folder. It can be killed and started again on the same
// folder, which keeps its host key, identities and app records.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velk::dashboard::testing {

class CoreProcess {
 public:
  // `program` is the velk-core executable; `dir` its working folder.
  CoreProcess(std::filesystem::path program, std::filesystem::path dir);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Starts the core (again); true once its socket takes connections.
  bool start();
  // Ends the core at once with SIGKILL, as a crash would.
  void kill_now();

  const std::filesystem::path& socket() const { return socket_; }
  // Everything the core printed, over all its runs.
  std::string log() const;

 private:
  std::filesystem::path program_;
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

}  // namespace velk::dashboard::testing
