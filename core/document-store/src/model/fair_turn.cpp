/*
 * A lock granted in arrival order: lock() draws a ticket from next_ and sleeps until serving_
 * reaches it, and unlock() advances serving_. The lock is free exactly when both counters are
 * equal.
 */
#include "velk/document/fair_turn.h"

namespace velk::document {

void FairTurn::lock(const std::function<void()>& on_wait) {
  std::unique_lock guard(mutex_);
  const std::uint64_t mine = next_++;
  if (mine == serving_) return;
  if (on_wait) {
    // on_wait runs without mutex_, so other threads can lock and unlock meanwhile; the ticket
    // already drawn keeps this caller's place.
    guard.unlock();
    on_wait();
    guard.lock();
  }
  moved_.wait(guard, [&] { return serving_ == mine; });
}

bool FairTurn::try_lock() {
  std::lock_guard guard(mutex_);
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

void FairTurn::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // Wakes all waiters, because only the one holding the matching ticket can go on.
  moved_.notify_all();
}

}  // namespace velk::document
