// One Velk per state directory: the single-instance check, which the
// program entry makes before anything else is built. An exclusive lock on
// "velk.lock" in the state directory, held for the whole run, decides
// between two launches of Velk; the lock, unlike a probe, is atomic. A
// launch that finds the lock held asks the running Velk, over the socket
// "instance.sock" beside the lock, to show its window, and then ends: that
// is what a person launching Velk again wants. A core that answers on the
// core's socket while no Velk holds the lock was started by someone else,
// and the launch is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "velk/base/result.h"

namespace velk::dashboard {

inline constexpr const char* kInstanceLockName = "velk.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";

// The held lock file and the socket on which later launches ask this run
// to show its window; closing them releases both. The program keeps one for
// its whole run.
class InstanceLock {
 public:
  InstanceLock(int lock_fd, int listen_fd);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Answers every later launch from a thread of its own: calls `show`, then
  // tells the launch that the window is on its way. One connection at a
  // time, each given about a second for its request; a failed accept (no
  // descriptor left) is tried again after a pause, never given up. Call at
  // most once.
  void serve(std::function<void()> show);

 private:
  void release();

  int lock_fd_;  // -1: no lock file could be made; the probe alone decided
  struct Listener;
  std::shared_ptr<Listener> listener_;  // shared with the serving thread
};

// The running Velk of this state directory was asked to show its window.
struct ShownByRunningVelk {};

using InstanceClaim = std::variant<InstanceLock, ShownByRunningVelk>;

// "A velk-core is already running on {socket}.\n\n..." as the refusal
// dialog and the "[velk] refusing to start: {}" line show it.
std::string cant_start_message(const std::filesystem::path& socket);

// Whether a process accepts connections on the Unix socket at `socket`.
// Paths that do not fit a socket address are never probed. A listener that
// leaves its queue full for about 2 s counts as not answering.
bool core_answers(const std::filesystem::path& socket);

// Asks the Velk listening at `instance_socket` to show its window; true once
// it said it will. Waits up to about 2 s for a Velk that holds its lock but
// does not listen (or accept) yet, then up to 5 s for the answer.
bool ask_running_velk_to_show(const std::filesystem::path& instance_socket);

// The lock; or, when another Velk holds it, that Velk asked to show its
// window; or the refusal message when a core that no Velk holds answers on
// the socket, or a Velk holds the lock but does not answer. A launch that
// does not get the lock creates and changes no file. The state directory
// is created when missing.
Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& socket,
                                                  const std::filesystem::path& state_dir);

}  // namespace velk::dashboard
