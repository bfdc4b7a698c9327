#include "ledbat.h"

#include <algorithm>

namespace velk::utp {

namespace {
// Delay samples carry a clock offset and wrap at 32 bits: compare by distance.
bool earlier(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

void Ledbat::reset(size_t packet_size, size_t max_window) {
  packet_size_ = packet_size;
  max_window_ = max_window;
  cwnd_ = static_cast<double>(2 * packet_size);
  ssthresh_ = static_cast<double>(max_window);
  slow_start_ = true;
  minima_count_ = 0;
}

uint32_t Ledbat::base_delay() const {
  uint32_t base = minima_[0];
  for (int i = 1; i < minima_count_; ++i)
    if (earlier(minima_[i], base)) base = minima_[i];
  return base;
}

void Ledbat::add_delay_sample(uint32_t sample, uint64_t now_us) {
  if (minima_count_ == 0) {
    minima_[0] = sample;
    minima_count_ = 1;
    minute_start_us_ = now_us;
    return;
  }
  if (now_us - minute_start_us_ >= kMinuteUs) {
    // A new minute: the oldest minimum drops out, so a route change that
    // raises the base delay is learnt within a few minutes.
    for (int i = std::min(minima_count_, kHistory - 1); i > 0; --i) minima_[i] = minima_[i - 1];
    minima_count_ = std::min(minima_count_ + 1, kHistory);
    minima_[0] = sample;
    minute_start_us_ = now_us;
  } else if (earlier(sample, minima_[0])) {
    minima_[0] = sample;
  }
}

void Ledbat::on_ack(size_t bytes_acked, uint32_t delay_sample_us, uint64_t now_us) {
  double queuing_us = 0;
  if (delay_sample_us != 0) {
    add_delay_sample(delay_sample_us, now_us);
    queuing_us = static_cast<uint32_t>(delay_sample_us - base_delay());
  }
  double acked = static_cast<double>(bytes_acked);
  if (slow_start_) {
    cwnd_ += acked;
    if (cwnd_ >= ssthresh_ || queuing_us > kTargetUs / 2) slow_start_ = false;
  } else {
    double off_target = (kTargetUs - queuing_us) / kTargetUs;
    cwnd_ += kGainPerRtt * off_target * acked / cwnd_;
  }
  cwnd_ = std::clamp(cwnd_, static_cast<double>(2 * packet_size_), static_cast<double>(max_window_));
}

void Ledbat::on_loss() {
  cwnd_ = std::max(cwnd_ / 2, static_cast<double>(2 * packet_size_));
  ssthresh_ = cwnd_;
  slow_start_ = false;
}

}  // namespace velk::utp
