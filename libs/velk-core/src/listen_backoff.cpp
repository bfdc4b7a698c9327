/*
 * Holds a listener back after a shortage of descriptors, buffers or memory, doubling the delay up
 * to a cap; other errors change nothing.
 */
#include "velk/core/listen_backoff.h"

#include <algorithm>
#include <cerrno>

#include "velk/core/clock.h"

bool velk_listen_backoff::ready() const { return delay_ms_ == 0 || velk_clock_monotonic_ms() >= resume_ms_; }

void velk_listen_backoff::failed(int err) {
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
  delay_ms_ = delay_ms_ == 0 ? kVelkListenBackoffFirstMs : std::min(delay_ms_ * 2, kVelkListenBackoffMaxMs);
  resume_ms_ = velk_clock_monotonic_ms() + delay_ms_;
}
