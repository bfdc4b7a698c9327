// The descriptors one loop turn waits on. Services add what they want to hear
// about while the set is built and read the readiness after poll() returns.
// Backed by poll(), so descriptor numbers are not limited to 1024.
#pragma once

#include <poll.h>

#include <cstddef>

#include <unordered_map>
#include <vector>

class velk_poll_set {
 public:
  // Adds interest (POLLIN and/or POLLOUT) in fd; repeated adds merge.
  // Negative descriptors are ignored.
  void add(int fd, short events);
  void clear();
  // Removes fd from the set (used when a descriptor turns out to be closed).
  void remove(int fd);

  // Events poll() reported for fd (0 when fd is not in the set).
  short ready(int fd) const;
  bool readable(int fd) const { return (ready(fd) & (POLLIN | POLLHUP | POLLERR)) != 0; }
  bool writable(int fd) const { return (ready(fd) & (POLLOUT | POLLERR | POLLHUP)) != 0; }

  std::vector<pollfd>& entries() { return fds_; }
  const std::vector<pollfd>& entries() const { return fds_; }

 private:
  std::vector<pollfd> fds_;
  std::unordered_map<int, size_t> index_;
};
