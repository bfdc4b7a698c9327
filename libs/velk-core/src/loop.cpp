/*
 * Runs the core on one poll() loop. Each turn rebuilds the descriptor set from the services,
 * waits, records statistics, drops closed descriptors, lets the services handle what is ready, and
 * then does the queued events, the periodic work and the last writes. The set is shared by all
 * these steps: poll() writes its results into it, and the later steps read them there. A turn that
 * times out skips the serving but still does the periodic work.
 */
#include "velk/core/loop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/platform.h"
#include "velk/core/socket_errors.h"

namespace {

constexpr int kMaxWaitMs = 100;
// The floor on the wait: a deadline already due would otherwise give a zero timeout and a loop
// that spins.
constexpr int kMinWaitMs = 5;
constexpr int kTightDeadlineMs = 4;
constexpr uint64_t kStatsWindowMs = 1000;
constexpr uint64_t kBusyTurnsPerWindow = 300;

}  // namespace

// Clamps the deadline to 5..100 ms: 0 or 4 gives 5, 40 stays 40, 250 gives 100. Without ICE the
// wait is always 100.
int velk_loop_timeout_ms(bool ice_present, int ice_deadline_ms) {
  if (!ice_present) return kMaxWaitMs;
  if (ice_deadline_ms <= kTightDeadlineMs) return kMinWaitMs;
  if (ice_deadline_ms >= kMaxWaitMs) return kMaxWaitMs;
  return ice_deadline_ms;
}

// Starts from an empty set each turn, so a descriptor its service no longer reports drops out by
// itself.
void velk_loop::build_set(int* timeout_ms) {
  velk_services& s = core_->services;
  set_.clear();
  s.listener->collect(set_);
  s.discovery->collect(set_);
  s.dht->collect(set_);
  s.relays->collect(set_);
  s.apps->collect(set_);
  s.pool->collect(set_);
  int deadline = kMaxWaitMs;
  if (s.ice->present()) {
    s.ice->collect(set_);
    deadline = s.ice->deadline_ms();
  }
  *timeout_ms = velk_loop_timeout_ms(s.ice->present(), deadline);
}

// A descriptor closed behind a service's back comes back from poll() as
// POLLNVAL: no check of every descriptor before each wait. It leaves the set,
// so no service takes it for ready, and its owner lets go of it: added again,
// it would make every later poll() return at once.
void velk_loop::drop_closed() {
  // Gathered first, because removing entries while walking the set would disturb the walk.
  std::vector<int> closed;
  for (const pollfd& p : set_.entries()) {
    if (p.revents & POLLNVAL) closed.push_back(p.fd);
  }
  for (int fd : closed) {
    if (closed_log_.should_log()) {
      velk_log("select pre-sweep: fd %d is closed but still in mask — clearing", fd);
    }
    set_.remove(fd);
    if (!tell_owner(fd) && unowned_log_.should_log()) {
      velk_log("fd %d was closed but no service owns it (#%llu)", fd,
               static_cast<unsigned long long>(unowned_log_.count()));
    }
  }
}

// Stops at the first service that claims the descriptor, so one descriptor is released by one
// owner; false means nobody claimed it.
bool velk_loop::tell_owner(int fd) {
  velk_services& s = core_->services;
  velk_loop_service* services[] = {s.listener.get(), s.discovery.get(), s.dht.get(), s.relays.get(),
                                   s.apps.get(),     s.pool.get(),      s.ice.get()};
  for (velk_loop_service* service : services) {
    if (service->descriptor_closed(fd)) return true;
  }
  return false;
}

// Runs before drop_closed(), so the counts cover the set just as poll() left it.
void velk_loop::account(int result, int ice_deadline) {
  uint64_t now = velk_clock_monotonic_ms();
  if (stats_.window_start_ms == 0) stats_.window_start_ms = now;
  stats_.turns++;
  if (result > 0) stats_.positive++;
  if (result == 0) stats_.zero++;
  if (result < 0) stats_.negative++;
  if (core_->services.ice->present()) {
    if (ice_deadline <= kTightDeadlineMs) stats_.ice_tight++;
    // A negative minimum means no deadline has been seen in this window yet.
    if (stats_.ice_min_deadline < 0 || ice_deadline < stats_.ice_min_deadline) {
      stats_.ice_min_deadline = ice_deadline;
    }
  }
  if (result > 0) {
    for (const pollfd& p : set_.entries()) {
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) stats_.readable[p.fd]++;
    }
  }
  if (now - stats_.window_start_ms < kStatsWindowMs) return;
  if (stats_.turns > kBusyTurnsPerWindow) {
    velk_log("[loop] %llu iters/s: sel>0=%llu sel0=%llu sel<0=%llu, ICE tight=%llu (min raw=%llums)",
             static_cast<unsigned long long>(stats_.turns),
             static_cast<unsigned long long>(stats_.positive),
             static_cast<unsigned long long>(stats_.zero),
             static_cast<unsigned long long>(stats_.negative),
             static_cast<unsigned long long>(stats_.ice_tight),
             static_cast<unsigned long long>(stats_.ice_min_deadline < 0 ? 0 : stats_.ice_min_deadline));
    report_busy_descriptors();
  }
  // The next window starts now rather than at a fixed step, so a late turn does not leave several
  // short windows to catch up on.
  stats_ = velk_loop_stats{};
  stats_.window_start_ms = now;
}

// Descriptors readable in more than a quarter of the window's turns.
void velk_loop::report_busy_descriptors() const {
  const velk_services& s = core_->services;
  const velk_loop_service* in_label_order[] = {s.listener.get(), s.discovery.get(), s.dht.get(),
                                               s.relays.get(),   s.pool.get(),      s.apps.get()};
  for (const auto& [fd, count] : stats_.readable) {
    // Multiplied instead of divided to avoid rounding: with 400 turns, 100 ready turns (400 <=
    // 400) is skipped and 101 is reported.
    if (count * 4 <= stats_.turns) continue;
    std::string label = "?";
    for (const velk_loop_service* service : in_label_order) {
      std::string named = service->describe(fd);
      // No break, so the last service to name the descriptor wins; the apps come last and override
      // the others.
      if (!named.empty()) label = named;
    }
    velk_log("[loop-fd] fd=%d ready %llu/%llu iters — %s", fd, static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(stats_.turns), label.c_str());
  }
}

void velk_loop::serve() {
  velk_services& s = core_->services;
  s.discovery->serve(set_);
  s.dht->serve(set_);
  s.relays->serve(set_);
  s.apps->serve(set_);
  // The replies to this turn's requests leave before the links' work (up to
  // a handshake budget of exponentiations), which would otherwise hold them;
  // what the rest of the turn queues goes in the turn's last write.
  s.apps->flush_output();
  s.pool->serve(set_);
  s.listener->serve(set_);
}

void velk_loop::after_serve() {
  velk_services& s = core_->services;
  while (const velk_core_event* queued = velk_event_pop()) {
    // Copy: handling may push events that reuse this ring slot.
    velk_core_event event = *queued;
    velk_core_handle_event(core_, &event);
  }
  int64_t now = velk_clock_wall_seconds();
  // Compares whole seconds, so the tick runs at most once for each, however many turns fit in it;
  // ticked_ makes the first turn tick at once.
  if (!ticked_ || now > last_tick_) {
    ticked_ = true;
    last_tick_ = now;
    s.apps->drop_stalled(now);
    velk_core_tick(core_);
    s.dht->periodic();
  }
  if (s.ice->present()) s.ice->poll();
  s.utp->periodic();
  s.upgrade->periodic();
  // Flushed last, so that output queued by the events, the tick and the periodic work above leaves
  // in this turn instead of waiting out the next poll().
  s.pool->flush_output();
  s.apps->flush_output();
}

bool velk_loop::turn() {
  velk_services& s = core_->services;
  // Done before the set is built, so that resumed connections can be part of this turn's wait.
  if (s.pool->reads_paused() && s.apps->output_drained()) s.pool->resume_reads();
  int timeout = kMaxWaitMs;
  build_set(&timeout);
  int ice_deadline = s.ice->present() ? s.ice->deadline_ms() : kMaxWaitMs;
  int result = ::poll(set_.entries().data(), set_.entries().size(), timeout);
  // Saved at once, since the calls inside account() may overwrite errno.
  int err = errno;
  account(result, ice_deadline);
  if (result < 0) {
    // An interrupted wait ends the turn without serving or periodic work; the next turn simply
    // waits again.
    if (err == EINTR) return true;
    if (velk_errno_is_transient(err)) {
      if (poll_error_log_.should_log()) {
        velk_log("poll() failed: %s (errno=%d) #%llu; continuing", strerror(err), err,
                 static_cast<unsigned long long>(poll_error_log_.count()));
      }
      return true;
    }
    velk_log("select() failed: %s (errno=%d) — fatal", strerror(err), err);
    return false;
  }
  if (result > 0) {
    // Must come before serve(), or a service could act on a descriptor that is already closed.
    drop_closed();
    serve();
  }
  after_serve();
  return true;
}

// Never returns to its caller: once a turn fails for good, the process ends with status 1.
void velk_loop::run() {
  while (turn()) {
  }
  exit(1);
}
