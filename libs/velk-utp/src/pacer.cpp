/*
 * Turns elapsed time into send credit; a balance that spend took below zero is paid off before
 * ready() holds again.
 */
#include "pacer.h"

#include <algorithm>

namespace velk::utp {

void Pacer::refill(uint64_t now_us, double bytes_per_us, size_t burst_bytes) {
  double burst = static_cast<double>(burst_bytes);
  if (bytes_per_us <= 0) {
    credit_ = burst;
  } else if (now_us > last_us_) {
    credit_ = std::min(credit_ + static_cast<double>(now_us - last_us_) * bytes_per_us, burst);
  }
  last_us_ = now_us;
}

}  // namespace velk::utp
