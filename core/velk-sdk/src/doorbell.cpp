/*
 * Lets one thread wake another: a ring is remembered until a wait uses it up, so an early ring is
 * not lost and several count as one.
 */
#include "velk/sdk/doorbell.h"

namespace velk::sdk {

void Doorbell::ring() {
  {
    std::lock_guard lock(mutex_);
    rung_ = true;
  }
  cv_.notify_all();
}

bool Doorbell::wait(Clock& clock, Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  const bool rung = clock.wait_until(lock, cv_, clock.now() + timeout, [this] { return rung_; });
  rung_ = false;
  return rung;
}

void Doorbell::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return rung_; });
  rung_ = false;
}

}  // namespace velk::sdk
