#include "velk/dashboard/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "velk/sdk/frame_codec.h"

namespace velk::dashboard {

namespace {

using Clock = std::chrono::steady_clock;

// What a launch sends and what the running Velk answers once the request
// has been handed to its window.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "shown\n";
// How long a launch waits, from its connect, for the answer.
constexpr std::chrono::seconds kAnswerWait{5};
// How long the running Velk gives one connection, all told, to bring its
// request. A launch sends it at once; connections are served one at a time,
// so a client that dawdles holds the ones queued behind it this long at most.
constexpr std::chrono::milliseconds kRequestWait{1000};
// How long a connect may take: a launch that lost the lock waits this long
// for the winner to listen, and a listener whose queue is full (it does not
// accept) is tried again until then instead of blocking the launch.
constexpr std::chrono::milliseconds kConnectWait{2000};
constexpr std::chrono::milliseconds kConnectPoll{100};
// The accept loop's pause after a failure that may clear (no descriptor or
// memory left): doubled up to the cap, so a lasting one costs little and
// the queued launch is answered soon after it clears.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
constexpr std::chrono::milliseconds kAcceptBackoffCap{500};

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
  const std::string text = path.string();
  sockaddr_un addr{};
  if (text.find('\0') != std::string::npos || text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

// Reads from the non-blocking `fd` until `want` has come, the peer stops or
// `deadline` passes; true when it came.
bool read_expect(int fd, std::string_view want, Clock::time_point deadline) {
  std::string got;
  char buf[32];
  while (got.size() < want.size()) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds_until(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.compare(0, want.size(), want) == 0;
}

// A non-blocking socket connected to `addr`, or -1 with errno set. The
// connect never blocks: a listener whose queue is full refuses with EAGAIN,
// and that is tried again until `deadline`; so, when `wait_for_listener`,
// are a missing socket file and nobody listening.
int connect_before(const sockaddr_un& addr, Clock::time_point deadline, bool wait_for_listener) {
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    const int error = errno;
    ::close(fd);
    const bool again =
        error == EAGAIN || error == EINTR || (wait_for_listener && (error == ENOENT || error == ECONNREFUSED));
    if (!again || Clock::now() >= deadline) {
      errno = error;
      return -1;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kConnectPoll, deadline - Clock::now()));
  }
}

// One launch's request and the answer, within one deadline for the lot.
void answer_launch(int conn, const std::function<void()>& show) {
  if (!read_expect(conn, kShowRequest, Clock::now() + kRequestWait)) return;
  show();
  // Six bytes into a socket nothing was written to yet: the send never waits.
  (void)sdk::send_all(conn, kShowAnswer.data(), kShowAnswer.size());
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
    auto backoff = kAcceptBackoffFirst;
    for (;;) {
      const int conn = ::accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        // EINVAL: release() shut the socket down; the others cannot mend.
        if (error == EINVAL || error == EBADF || error == ENOTSOCK) return;
        // Out of descriptors or memory for now: the launch stays queued and
        // is answered once it clears, as are the ones after it.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, kAcceptBackoffCap);
        continue;
      }
      backoff = kAcceptBackoffFirst;
      try {
        answer_launch(conn, show);
      } catch (...) {
        // A window that could not be asked must not end the answering.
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
  const int fd = connect_before(*addr, Clock::now() + kConnectWait, /*wait_for_listener=*/false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ask_running_velk_to_show(const std::filesystem::path& instance_socket) {
  auto addr = unix_address(instance_socket);
  if (!addr) return false;
  // Between taking its lock and listening the winner has no socket yet.
  const int fd = connect_before(*addr, Clock::now() + kConnectWait, /*wait_for_listener=*/true);
  if (fd < 0) return false;
  const bool shown = sdk::send_all(fd, kShowRequest.data(), kShowRequest.size()) &&
                     read_expect(fd, kShowAnswer, Clock::now() + kAnswerWait);
  ::close(fd);
  return shown;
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
