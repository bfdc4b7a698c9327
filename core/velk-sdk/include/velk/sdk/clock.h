// The clock every deadline, timeout and back-off of the app side reads, so
// tests can drive time instead of sleeping through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velk::sdk {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic now.
  virtual time_point now() const = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` holds
  // or `deadline` has passed on this clock; gives ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& ready) = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void sleep_for(duration d) = 0;
};

// The process's monotonic clock; one shared instance.
std::shared_ptr<Clock> system_clock();

// Test time: stands still until advanced. With `auto_advance`, sleep_for
// moves time forward by the slept amount at once, so back-off loops run
// through their schedule without real waiting. Waiters notice an advance
// within about a millisecond of real time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}

  time_point now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) override;
  void sleep_for(duration d) override;

  void advance(duration d);
  // Total time slept through sleep_for since creation.
  duration slept() const { return duration(slept_.load()); }

 private:
  const bool auto_advance_;
  std::atomic<duration::rep> offset_{0};
  std::atomic<duration::rep> slept_{0};
};

}  // namespace velk::sdk
