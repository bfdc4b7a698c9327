#include "velk/core/clock.h"

#include <ctime>

namespace {

int64_t system_wall_seconds() { return static_cast<int64_t>(::time(nullptr)); }

uint64_t system_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

velk_clock g_clock{system_wall_seconds, system_monotonic_ms};

}  // namespace

void velk_clock_set(const velk_clock& clock) {
  g_clock.wall_seconds = clock.wall_seconds ? clock.wall_seconds : system_wall_seconds;
  g_clock.monotonic_ms = clock.monotonic_ms ? clock.monotonic_ms : system_monotonic_ms;
}

void velk_clock_use_system() { velk_clock_set({nullptr, nullptr}); }
int64_t velk_clock_wall_seconds() { return g_clock.wall_seconds(); }
uint64_t velk_clock_monotonic_ms() { return g_clock.monotonic_ms(); }
