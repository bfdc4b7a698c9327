#include "velk/sdk/app_event.h"

namespace velk::sdk {

bool EventChannel::send(AppEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

std::optional<AppEvent> EventChannel::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !events_.empty() || sender_closed_; });
  if (events_.empty()) return std::nullopt;
  AppEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<AppEvent> EventChannel::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [this] { return !events_.empty() || sender_closed_; });
  if (events_.empty()) return std::nullopt;
  AppEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<AppEvent> EventChannel::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

bool EventChannel::finished() {
  std::lock_guard lock(mutex_);
  return sender_closed_ && events_.empty();
}

void EventChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  events_.clear();
}

}  // namespace velk::sdk
