// Timers on the core's seconds counter. They fire from velk_core_tick, which
// the loop calls at most once per wall-clock second; they cannot be
// cancelled: a repeating timer lives as long as the core.
#pragma once

#include <cstdint>
#include <list>

struct velk_core;
using velk_timer_cb = void (*)(velk_core* core, void* context);

struct velk_timer {
  velk_timer_cb callback;
  void* context;
  uint32_t fire_time;  // value of the seconds counter at which it is due
  uint32_t interval;   // seconds; the delay for a one-shot timer
  bool oneshot;
};

// Kept in the order the timers were added, so timers due on the same tick
// fire in that order. A list, so a callback may add timers mid-walk.
using velk_timer_list = std::list<velk_timer>;

// Repeating timer first due at counter + interval (0 fires on every tick).
void velk_timer_add(velk_core* core, velk_timer_cb cb, void* context, uint32_t interval);
// One-shot timer due at counter + delay, removed after it fires.
void velk_timer_add_oneshot(velk_core* core, velk_timer_cb cb, void* context, uint32_t delay);
uint32_t velk_core_time(const velk_core* core);
// Advances the seconds counter by one, runs the maintenance pass every 61
// ticks and fires the due timers.
void velk_core_tick(velk_core* core);
