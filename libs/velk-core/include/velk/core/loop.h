// The core's single-threaded loop. Each turn resumes the connections paused
// by app output backpressure once the apps have drained, waits on every
// service's descriptors with poll() (a closed one comes back as POLLNVAL: it
// leaves the turn and its owning service lets go of it for good), serves
// them in a fixed order, drains the event queue, ticks once per wall-clock
// second and runs the ICE poll, uTP step and upgrade sweep.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "velk/core/diagnostics.h"
#include "velk/core/poll_set.h"

struct velk_core;

// The wait of one turn: 100 ms without ICE; with ICE its deadline clamped to
// 5..100 ms, and 5 ms for a deadline of 4 ms or less, so the loop never spins.
int velk_loop_timeout_ms(bool ice_present, int ice_deadline_ms);

// Statistics of the current one-second window, reported when the loop spins.
struct velk_loop_stats {
  uint64_t window_start_ms = 0;
  uint64_t turns = 0;
  uint64_t positive = 0;
  uint64_t zero = 0;
  uint64_t negative = 0;
  uint64_t ice_tight = 0;
  int64_t ice_min_deadline = -1;  // -1: no ICE deadline seen in the window
  std::unordered_map<int, uint64_t> readable;  // turns each descriptor was readable
};

class velk_loop {
 public:
  explicit velk_loop(velk_core* core) : core_(core) {}
  velk_loop(const velk_loop&) = delete;
  velk_loop& operator=(const velk_loop&) = delete;

  // One turn. Returns false only on a fatal poll() failure (the caller exits).
  bool turn();
  // Turns until a fatal condition, which ends the process with status 1.
  [[noreturn]] void run();

  const velk_loop_stats& stats() const { return stats_; }

 private:
  void build_set(int* timeout_ms);
  void drop_closed();
  bool tell_owner(int fd);
  void serve();
  void after_serve();
  void account(int result, int ice_deadline);
  void report_busy_descriptors() const;

  velk_core* core_;
  velk_poll_set set_;
  bool ticked_ = false;
  int64_t last_tick_ = 0;
  velk_loop_stats stats_;
  velk_log_throttle closed_log_{5, UINT64_MAX};  // first 5 only
  velk_log_throttle unowned_log_{5, 1000};
  velk_log_throttle poll_error_log_{5, 100};
};
