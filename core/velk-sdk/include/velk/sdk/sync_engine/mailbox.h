// Mailbox<T>: an unbounded multi-producer queue whose consumer only ever
// takes what is there without waiting (the sync event loop drains it once
// per pass). Senders share it by reference; it outlives whichever end goes
// first, so a send after the loop has ended just queues unread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "velk/sdk/doorbell.h"

namespace velk::sdk {

template <typename T>
class Mailbox {
 public:
  // `bell`, when given, is rung after every send: the consumer sleeps on it.
  explicit Mailbox(std::shared_ptr<Doorbell> bell = nullptr) : bell_(std::move(bell)) {}

  void send(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    if (bell_) bell_->ring();
  }
  // Everything queued at this moment, in sending order.
  std::deque<T> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  const std::shared_ptr<Doorbell> bell_;
  std::mutex mutex_;
  std::deque<T> items_;
};

}  // namespace velk::sdk
