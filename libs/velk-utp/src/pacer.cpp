#include "pacer.h"

#include <algorithm>

namespace velk::utp {

void Pacer::refill(uint64_t now_us, double bytes_per_us, size_t burst_bytes) {
  double burst = static_cast<double>(burst_bytes);
  if (bytes_per_us <= 0) {
    credit_ = burst;
  } else if (now_us > last_us_) {
    // A caller that comes back seldom (its loop wakes only for acks) may
    // send what the pace earned since: holding it back would slow the
    // stream to one burst per wake. Credit left unused does not pile up.
    double earned = static_cast<double>(now_us - last_us_) * bytes_per_us;
    credit_ = std::min(credit_ + earned, std::max(burst, earned));
  }
  last_us_ = now_us;
}

}  // namespace velk::utp
