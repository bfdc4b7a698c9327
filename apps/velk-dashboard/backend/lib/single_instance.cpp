#include "velk/dashboard/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "velk/sdk/frame_codec.h"

namespace velk::dashboard {

namespace {

// What a launch sends and what the running Velk answers once the request
// has been handed to its window.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "shown\n";
constexpr std::chrono::seconds kAnswerWait{5};
// How long a launch that lost the lock waits for the winner to listen.
constexpr std::chrono::milliseconds kListenWait{2000};
constexpr std::chrono::milliseconds kListenPoll{100};

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
  const std::string text = path.string();
  sockaddr_un addr{};
  if (text.find('\0') != std::string::npos || text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

void set_timeouts(int fd, std::chrono::seconds wait) {
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads until `want` has come or the peer stops; true when it came.
bool read_expect(int fd, std::string_view want) {
  std::string got;
  char buf[32];
  while (got.size() < want.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.compare(0, want.size(), want) == 0;
}

// Opens the lock file without creating it, so that a launch that loses the
// race touches nothing; creates it only when `create` says so.
int open_lock_file(const std::filesystem::path& path, bool create) {
  if (!create) return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd;
}

// Whether another process holds the lock on the file at `path`.
bool lock_held_elsewhere(const std::filesystem::path& path) {
  const int fd = open_lock_file(path, /*create=*/false);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // a lock taken here for the test is dropped again
  return held;
}

// The listening socket beside the lock, or -1 (then later launches get the
// refusal instead of this window). We hold the lock: a file there is stale.
int listen_for_launches(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return -1;
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct InstanceLock::Listener {
  int fd;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

InstanceLock::InstanceLock(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listener_(listen_fd >= 0 ? std::shared_ptr<Listener>(new Listener{listen_fd}) : nullptr) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), listener_(std::move(other.listener_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  // Wakes the serving thread out of accept(); it drops its share and the
  // last share closes the socket.
  if (listener_) ::shutdown(listener_->fd, SHUT_RDWR);
  listener_.reset();
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

void InstanceLock::serve(std::function<void()> show) {
  if (!listener_) return;
  std::thread([listener = listener_, show = std::move(show)] {
    for (;;) {
      const int conn = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      set_timeouts(conn, kAnswerWait);
      if (read_expect(conn, kShowRequest)) {
        show();
        (void)sdk::send_all(conn, kShowAnswer.data(), kShowAnswer.size());
      }
      ::close(conn);
    }
  }).detach();
}

std::string cant_start_message(const std::filesystem::path& socket) {
  return fmt::format(
      "A velk-core is already running on {}.\n\nVelk manages velk-core itself and won't attach to a core it didn't "
      "start. This is usually a leftover from a previous Velk that didn't shut down cleanly.\n\nQuit the existing "
      "velk-core (or the other Velk instance), then launch Velk again.",
      socket.string());
}

bool core_answers(const std::filesystem::path& socket) {
  auto addr = unix_address(socket);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
  ::close(fd);
  return answered;
}

bool ask_running_velk_to_show(const std::filesystem::path& instance_socket) {
  auto addr = unix_address(instance_socket);
  if (!addr) return false;
  const auto give_up = std::chrono::steady_clock::now() + kListenWait;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      set_timeouts(fd, kAnswerWait);
      const bool shown = sdk::send_all(fd, kShowRequest.data(), kShowRequest.size()) && read_expect(fd, kShowAnswer);
      ::close(fd);
      return shown;
    }
    const int error = errno;
    ::close(fd);
    // Between taking its lock and listening the winner has no socket yet.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kListenPoll);
  }
}

Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& socket,
                                                  const std::filesystem::path& state_dir) {
  const std::filesystem::path lock_path = state_dir / kInstanceLockName;
  const std::filesystem::path instance_socket = state_dir / kInstanceSocketName;
  auto running_velk = [&]() -> Result<InstanceClaim, std::string> {
    if (ask_running_velk_to_show(instance_socket)) return InstanceClaim(ShownByRunningVelk{});
    return err(cant_start_message(socket));
  };
  if (lock_held_elsewhere(lock_path)) return running_velk();
  // A core that some other program runs: refuse before creating anything.
  if (core_answers(socket)) return err(cant_start_message(socket));
  std::error_code ec;
  if (!std::filesystem::is_directory(state_dir, ec)) std::filesystem::create_directories(state_dir, ec);
  const int fd = open_lock_file(lock_path, /*create=*/true);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return running_velk();  // another launch won the race
  }
  // Without a lock file (an unwritable state directory) the probe alone
  // decides, and set-up reports the directory's trouble itself.
  return InstanceClaim(InstanceLock(fd, fd >= 0 ? listen_for_launches(instance_socket) : -1));
}

}  // namespace velk::dashboard
