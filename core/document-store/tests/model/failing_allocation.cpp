/*
 * Counts allocations down on the arming thread and makes the chosen one throw; the replaced
 * operators and the two control functions share that thread's counter and flag.
 */
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_countdown = 0;  // 0: disarmed
thread_local bool t_failed = false;
}  // namespace

void* operator new(std::size_t n) {
  // Armed with 3, two allocations pass and the third takes the counter from 1 to 0. It then stays
  // at 0, so later allocations succeed again.
  if (t_countdown > 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
  // requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The plain delete frees what this nothrow form hands out, too.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    // Going through the throwing form lets nothrow allocations count towards the armed one, too.
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velk::document::testing {

void fail_nth_allocation(long n) {
  t_countdown = n;
  t_failed = false;
}

bool stop_failing_allocations() {
  t_countdown = 0;
  return t_failed;
}

}  // namespace velk::document::testing
