#include "velk/core/timers.h"

#include <iterator>

#include "velk/core/core.h"

namespace {

// Maintenance runs when the counter exceeds the last run's value by more than
// this, so with the remembered value starting at 0 it runs at ticks 61, 122...
constexpr uint32_t kMaintenanceGap = 60;

void add_timer(velk_core* core, velk_timer_cb cb, void* context, uint32_t interval, bool oneshot) {
  core->timers.push_back(velk_timer{cb, context, core->seconds + interval, interval, oneshot});
}

}  // namespace

void velk_timer_add(velk_core* core, velk_timer_cb cb, void* context, uint32_t interval) {
  add_timer(core, cb, context, interval, false);
}

void velk_timer_add_oneshot(velk_core* core, velk_timer_cb cb, void* context, uint32_t delay) {
  add_timer(core, cb, context, delay, true);
}

uint32_t velk_core_time(const velk_core* core) { return core->seconds; }

void velk_core_tick(velk_core* core) {
  core->seconds++;
  if (core->seconds > core->last_maintenance + kMaintenanceGap) {
    core->last_maintenance = core->seconds;
    velk_core_maintain_connections(core);
  }
  auto& timers = core->timers;
  for (auto it = timers.begin(); it != timers.end();) {
    // Read the next link first: a timer added by this callback is reached
    // in this walk only if it lands behind an element not yet visited.
    auto next = std::next(it);
    if (it->fire_time <= core->seconds) {
      it->callback(core, it->context);
      if (it->oneshot) {
        timers.erase(it);
      } else {
        it->fire_time = core->seconds + it->interval;
      }
    }
    it = next;
  }
}
