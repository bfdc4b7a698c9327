// LEDBAT congestion window: grows while the measured one-way queuing delay
// stays under the 100 ms target and shrinks as it exceeds it, so bulk uTP
// traffic yields to interactive traffic on the same path. Slow start from two
// packets until the first loss or until delay builds up; halving on every
// loss, a retransmission timeout included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::utp {

class Ledbat {
 public:
  void reset(size_t packet_size, size_t max_window);

  // `delay_sample_us` is the peer's view of our packets' one-way delay (its
  // clock minus ours, so it carries an unknown offset); 0 means none.
  void on_ack(size_t bytes_acked, uint32_t delay_sample_us, uint64_t now_us);
  void on_loss();

  size_t window() const { return static_cast<size_t>(cwnd_); }
  bool in_slow_start() const { return slow_start_; }

 private:
  uint32_t base_delay() const;
  void add_delay_sample(uint32_t sample, uint64_t now_us);

  static constexpr uint32_t kTargetUs = 100'000;
  static constexpr double kGainPerRtt = 3000;  // bytes the window may grow per round trip
  static constexpr int kHistory = 3;           // minutes of delay minima kept
  static constexpr uint64_t kMinuteUs = 60'000'000;

  double cwnd_ = 0;
  double ssthresh_ = 0;
  bool slow_start_ = true;
  size_t packet_size_ = 0;
  size_t max_window_ = 0;
  // Per-minute minima of the delay samples; the base delay is their minimum.
  uint32_t minima_[kHistory] = {};
  int minima_count_ = 0;
  uint64_t minute_start_us_ = 0;
};

}  // namespace velk::utp
