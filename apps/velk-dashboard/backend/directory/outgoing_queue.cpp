/*
 * A bounded first-in, first-out queue of encoded frames that discards those whose request no
 * longer waits. The waiting check runs under the mutex, so it must not call back into the queue;
 * the wake runs after the mutex is released.
 */
#include "velk/dashboard/directory/outgoing_queue.h"

#include <algorithm>

namespace velk::dashboard::directory {

OutgoingQueue::OutgoingQueue(std::function<bool(std::uint64_t)> waiting, std::function<void()> wake,
                             std::size_t limit)
    : waiting_(std::move(waiting)), wake_(std::move(wake)), limit_(limit) {}

OutgoingQueue::Push OutgoingQueue::push(Frame frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    if (frames_.size() >= limit_) {
      // With a limit of 2 and frames 5 and 6 queued, frame 7 fits if request 5 has given up; if
      // both still wait, the push is refused.
      std::erase_if(frames_, [&](const Frame& f) { return !waiting_(f.id); });
      if (frames_.size() >= limit_) return Push::Full;
    }
    frames_.push_back(std::move(frame));
  }
  if (wake_) wake_();
  return Push::Queued;
}

std::optional<OutgoingQueue::Frame> OutgoingQueue::pop_live() {
  std::lock_guard lock(mutex_);
  while (!frames_.empty()) {
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    // Stale frames met on the way are dropped for good.
    if (waiting_(frame.id)) return frame;
  }
  return std::nullopt;
}

void OutgoingQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  if (wake_) wake_();
}

bool OutgoingQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t OutgoingQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace velk::dashboard::directory
