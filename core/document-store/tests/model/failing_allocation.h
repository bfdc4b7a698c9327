// Allocation failure on demand for the model tests: this binary replaces the
// global operator new, and once armed the n-th allocation on the arming
// thread throws std::bad_alloc. Every other allocation goes to malloc.
#pragma once

namespace velk::document::testing {

// The n-th allocation from now on (n >= 1) on this thread fails.
void fail_nth_allocation(long n);
// Disarms; true when the armed allocation was reached and failed.
bool stop_failing_allocations();

}  // namespace velk::document::testing
