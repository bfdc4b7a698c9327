// Clock hook of the peer core. The loop decides when to tick from wall-clock
// seconds and measures its statistics windows on a monotonic clock; both come
// through this hook so tests can drive time instead of sleeping.
#pragma once

#include <cstdint>

struct velk_clock {
  // Seconds since the Unix epoch.
  int64_t (*wall_seconds)();
  // Milliseconds on a clock that never goes back.
  uint64_t (*monotonic_ms)();
};

// Installs the clock; a null member falls back to the system clock.
void velk_clock_set(const velk_clock& clock);
void velk_clock_use_system();
int64_t velk_clock_wall_seconds();
uint64_t velk_clock_monotonic_ms();
