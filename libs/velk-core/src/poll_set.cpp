/*
 * Keeps a poll array beside a map from descriptor to array position, so a descriptor is listed
 * once and found without a scan.
 */
#include "velk/core/poll_set.h"

void velk_poll_set::add(int fd, short events) {
  if (fd < 0) return;
  auto found = index_.find(fd);
  if (found != index_.end()) {
    fds_[found->second].events |= events;
    return;
  }
  index_.emplace(fd, fds_.size());
  fds_.push_back(pollfd{fd, events, 0});
}

void velk_poll_set::clear() {
  fds_.clear();
  index_.clear();
}

void velk_poll_set::remove(int fd) {
  auto found = index_.find(fd);
  if (found == index_.end()) return;
  size_t at = found->second;
  index_.erase(found);
  // The last entry fills the gap; when it is itself the one removed, reindexing would bring back
  // the index entry just erased.
  if (at != fds_.size() - 1) {
    fds_[at] = fds_.back();
    index_[fds_[at].fd] = at;
  }
  fds_.pop_back();
}

short velk_poll_set::ready(int fd) const {
  auto found = index_.find(fd);
  return found == index_.end() ? 0 : fds_[found->second].revents;
}
