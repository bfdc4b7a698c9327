// One Velk per state directory. The program entry claims the instance
// before anything else is built: the probe of the core's socket for a core
// that some other program started, then an exclusive lock on "velk.lock" in
// the state directory, held for the whole run. Two launches at once cannot
// both pass: the lock, unlike the probe alone, is atomic.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "velk/base/result.h"

namespace velk::dashboard {

inline constexpr const char* kInstanceLockName = "velk.lock";

// The held lock file; closed (and so released) with the last InstanceLock.
struct HeldLockFile {
  int fd = -1;
  ~HeldLockFile();
};

// Holds the lock until the last copy is destroyed; the program keeps one for
// its whole run.
class InstanceLock {
 public:
  explicit InstanceLock(std::shared_ptr<HeldLockFile> held) : held_(std::move(held)) {}

 private:
  std::shared_ptr<HeldLockFile> held_;
};

// "A velk-core is already running on {socket}.\n\n..." as the refusal
// dialog and the "[velk] refusing to start: {}" line show it.
std::string cant_start_message(const std::filesystem::path& socket);

// Whether a process accepts connections on the Unix socket at `socket`.
// Paths that do not fit a socket address are never probed.
bool core_answers(const std::filesystem::path& socket);

// The lock, or the refusal message when another Velk holds it or a core
// already answers on the socket. A refused claim creates and changes no
// file. The state directory is created when missing. A process that holds
// the instance already (the entry claimed it before set-up) gets its own
// lock again.
Result<InstanceLock, std::string> claim_instance(const std::filesystem::path& socket,
                                                 const std::filesystem::path& state_dir);

}  // namespace velk::dashboard
