#include "velk/dashboard/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace velk::dashboard {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string cant_start_message(const std::filesystem::path& socket) {
  return fmt::format(
      "A velk-core is already running on {}.\n\nVelk manages velk-core itself and won't attach to a core it didn't "
      "start. This is usually a leftover from a previous Velk that didn't shut down cleanly.\n\nQuit the existing "
      "velk-core (or the other Velk instance), then launch Velk again.",
      socket.string());
}

bool core_answers(const std::filesystem::path& socket) {
  const std::string path = socket.string();
  sockaddr_un addr{};
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(addr.sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return answered;
}

namespace {

// Opens the lock file without creating it, so that a launch that loses the
// race touches nothing; creates it only when it is missing.
int open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd;
}

}  // namespace

Result<InstanceLock, std::string> claim_instance(const std::filesystem::path& socket,
                                                 const std::filesystem::path& state_dir) {
  // A core that some other program runs: refuse before creating anything.
  if (core_answers(socket)) return err(cant_start_message(socket));
  std::error_code ec;
  if (!std::filesystem::is_directory(state_dir, ec)) std::filesystem::create_directories(state_dir, ec);
  const int fd = open_lock_file(state_dir / kInstanceLockName);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return err(cant_start_message(socket));
  }
  // Without a lock file (an unwritable state directory) the probe alone
  // decides, and set-up reports the directory's trouble itself.
  return InstanceLock(fd);
}

}  // namespace velk::dashboard
