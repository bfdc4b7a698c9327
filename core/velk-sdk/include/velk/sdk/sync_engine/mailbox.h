// Mailbox<T>: an unbounded multi-producer queue whose consumer only ever
// takes what is there without waiting (the sync event loop drains it once
// per pass). Senders share it by reference; it outlives whichever end goes
// first, so a send after the loop has ended just queues unread.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

namespace velk::sdk {

template <typename T>
class Mailbox {
 public:
  void send(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  // Everything queued at this moment, in sending order.
  std::deque<T> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

}  // namespace velk::sdk
