// A listening socket that cannot accept because the process is out of
// descriptors (or memory) stays readable with the connection still queued:
// polled every turn, it would spin the loop. After such a failure the
// listener is left out of the poll set for a while: 100 ms at first, twice
// as long after each further failure, at most 1 s. An accept that succeeds
// ends the back-off. Time is the core's monotonic clock.
#pragma once

#include <cstdint>

inline constexpr uint64_t kVelkListenBackoffFirstMs = 100;
inline constexpr uint64_t kVelkListenBackoffMaxMs = 1000;

class velk_listen_backoff {
 public:
  // Whether the listener may go into this turn's poll set.
  bool ready() const;
  // After accept(2) failed with `err`: out of descriptors or memory starts
  // or lengthens the back-off; a failure that concerns one connection
  // changes nothing.
  void failed(int err);
  void accepted() { delay_ms_ = 0; }

 private:
  uint64_t delay_ms_ = 0;   // of the current back-off; 0 when none
  uint64_t resume_ms_ = 0;  // monotonic time when polling resumes
};
