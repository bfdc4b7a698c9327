#include "velk/sdk/clock.h"

#include <thread>

namespace velk::sdk {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

constexpr auto kPollTick = std::chrono::milliseconds(1);

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock::time_point ManualClock::now() const { return time_point(duration(offset_.load())); }

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             time_point deadline, const std::function<bool()>& ready) {
  // Advances do not notify the waiter's condition variable, so poll briefly.
  while (!ready()) {
    if (now() >= deadline) return false;
    cv.wait_for(lock, kPollTick);
  }
  return true;
}

void ManualClock::sleep_for(duration d) {
  if (auto_advance_) {
    slept_ += d.count();
    advance(d);
    std::this_thread::yield();
    return;
  }
  // The deadline is fixed before the sleep shows in slept(): a test that
  // waits for slept() and then advances must end this sleep, not the next.
  const time_point until = now() + d;
  slept_ += d.count();
  while (now() < until) std::this_thread::sleep_for(kPollTick);
}

void ManualClock::advance(duration d) { offset_ += d.count(); }

}  // namespace velk::sdk
