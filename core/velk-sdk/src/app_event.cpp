#include "velk/sdk/app_event.h"

namespace velk::sdk {

bool EventChannel::send(AppEvent event) {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    events_.push_back(std::move(event));
    bell = bell_;
  }
  cv_.notify_all();
  if (bell) bell->ring();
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
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    bell = bell_;
  }
  cv_.notify_all();
  if (bell) bell->ring();
}

void EventChannel::set_doorbell(std::shared_ptr<Doorbell> bell) {
  {
    std::lock_guard lock(mutex_);
    if (bell_ == bell) return;
    bell_ = bell;
    if (events_.empty() && !sender_closed_) return;
  }
  // Events sent before the bell was hung would otherwise wait a whole sleep.
  if (bell) bell->ring();
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  events_.clear();
}

}  // namespace velk::sdk
