// One Velk per state directory: the single-instance check, which the
// program entry makes before anything else is built. First the probe of the
// core's socket for a core that some other program started, then an
// exclusive lock on "velk.lock" in the state directory, held for the whole
// run. Two launches at once cannot both pass: the lock, unlike the probe
// alone, is atomic.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "velk/base/result.h"

namespace velk::dashboard {

inline constexpr const char* kInstanceLockName = "velk.lock";

// The held lock file; closing it releases the lock. The program keeps one
// for its whole run.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_;  // -1: no lock file could be made; the probe alone decided
};

// "A velk-core is already running on {socket}.\n\n..." as the refusal
// dialog and the "[velk] refusing to start: {}" line show it.
std::string cant_start_message(const std::filesystem::path& socket);

// Whether a process accepts connections on the Unix socket at `socket`.
// Paths that do not fit a socket address are never probed.
bool core_answers(const std::filesystem::path& socket);

// The lock, or the refusal message when another Velk holds it or a core
// already answers on the socket. A refused claim creates and changes no
// file. The state directory is created when missing.
Result<InstanceLock, std::string> claim_instance(const std::filesystem::path& socket,
                                                 const std::filesystem::path& state_dir);

}  // namespace velk::dashboard
