#include "velk/sdk/app_event.h"

#include <cstdio>

namespace velk::sdk {

bool EventChannel::send(AppEvent event) {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    if (event.kind == AppEvent::Kind::PeerFrame) {
      const std::size_t bound = drained_ ? kEventQueueMaxBytes : kEventQueueBytes;
      if (frame_bytes_ + event.data.size() > bound) {
        if (dropped_++ % 1000 == 0) {
          std::fprintf(stderr, "[velk-sdk] %zu bytes of peers' frames unread; frames dropped (%zu so far)\n",
                       frame_bytes_, dropped_);
        }
        return true;
      }
      frame_bytes_ += event.data.size();
    }
    events_.push_back(std::move(event));
    bell = bell_;
  }
  cv_.notify_all();
  if (bell) bell->ring();
  return true;
}

AppEvent EventChannel::pop_front_locked() {
  AppEvent e = std::move(events_.front());
  events_.pop_front();
  if (e.kind == AppEvent::Kind::PeerFrame) {
    frame_bytes_ -= e.data.size();
    room_cv_.notify_all();
  }
  return e;
}

std::optional<AppEvent> EventChannel::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !events_.empty() || sender_closed_; });
  if (events_.empty()) return std::nullopt;
  return pop_front_locked();
}

std::optional<AppEvent> EventChannel::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [this] { return !events_.empty() || sender_closed_; });
  if (events_.empty()) return std::nullopt;
  return pop_front_locked();
}

void EventChannel::wait_for_room(std::size_t bound, const std::function<bool()>& must_read) {
  constexpr auto kCheck = std::chrono::milliseconds(2);
  std::unique_lock lock(mutex_);
  while (frame_bytes_ >= bound && drained_ && !receiver_closed_) {
    lock.unlock();
    const bool go_on = must_read();
    lock.lock();
    if (go_on) return;
    room_cv_.wait_for(lock, kCheck);
  }
}

void EventChannel::set_drained(bool drained) {
  {
    std::lock_guard lock(mutex_);
    drained_ = drained;
  }
  room_cv_.notify_all();
}

std::size_t EventChannel::queued_frame_bytes() {
  std::lock_guard lock(mutex_);
  return frame_bytes_;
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
  frame_bytes_ = 0;
  room_cv_.notify_all();
}

}  // namespace velk::sdk
