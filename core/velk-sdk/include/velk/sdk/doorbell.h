// Doorbell: wakes one waiting thread when work arrives from any of several
// producers. A ring that comes while nobody waits is kept, so a consumer that
// checks its queues, finds them empty and then waits cannot miss the item
// that arrived in between.
#pragma once

#include <condition_variable>
#include <mutex>

#include "velk/sdk/clock.h"

namespace velk::sdk {

class Doorbell {
 public:
  // Any thread.
  void ring();
  // Waits until rung or `timeout` of `clock` has passed, and clears the ring;
  // true when it was rung.
  bool wait(Clock& clock, Clock::duration timeout);
  // Waits until rung, however long that takes, and clears the ring.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool rung_ = false;
};

}  // namespace velk::sdk
