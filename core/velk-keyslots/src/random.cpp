#include "velk/keyslots/random.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velk::keyslots {
namespace {

// The one-time choice: -1 means getrandom works; otherwise the open
// descriptor of /dev/urandom, or -2 when that could not be opened.
struct Source {
  int urandom_fd = -1;
  int open_errno = 0;
};

bool getrandom_missing() {
  char probe;
  long n = syscall(SYS_getrandom, &probe, 0, GRND_NONBLOCK);
  return n < 0 && errno == ENOSYS;
}

Source choose_source() {
  Source s;
  if (!getrandom_missing()) return s;
  // Without getrandom, wait until the kernel's pool has been seeded once
  // (/dev/random readable) before trusting /dev/urandom.
  int rfd = open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (rfd >= 0) {
    pollfd p{rfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(rfd);
  }
  s.urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (s.urandom_fd < 0) {
    s.urandom_fd = -2;
    s.open_errno = errno;
  }
  return s;
}

const Source& source() {
  static const Source s = choose_source();
  return s;
}

}  // namespace

int try_fill_random(std::span<std::byte> out) {
  if (out.empty()) return 0;
  const Source& s = source();
  if (s.urandom_fd == -2) return s.open_errno;
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t want = out.size() - done;
    long n = s.urandom_fd < 0 ? syscall(SYS_getrandom, out.data() + done, want, 0)
                              : read(s.urandom_fd, out.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0 || static_cast<std::size_t>(n) > want) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void fill_random(std::span<std::byte> out) {
  int e = try_fill_random(out);
  if (e != 0) {
    std::fprintf(stderr, "OS randomness: %s\n", std::strerror(e));
    std::abort();
  }
}

Key32 random_key() {
  Key32 k;
  fill_random(k.span());
  return k;
}

}  // namespace velk::keyslots
