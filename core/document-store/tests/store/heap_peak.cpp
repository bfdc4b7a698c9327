/*
 * Replaces the global allocation operators with malloc-backed ones that pass each block to a
 * shared tally of atomics, which a HeapPeak zeroes and switches on, then off when destroyed.
 */
#include "heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_allocations{0};

void counted(void* p, bool allocated) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  // The size is read from the block itself, as plain delete gets none, so a free subtracts what
  // its allocation added.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  if (!allocated) {
    g_held.fetch_sub(size, std::memory_order_relaxed);
    return;
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored as much. With
  // 100 held and a peak of 120, a 50-byte block stores 150.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like exhaustion here.
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  counted(p, true);
  return p;
}
// The plain delete frees what this nothrow form hands out, too.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  counted(p, true);
  return p;
}
void operator delete(void* p) noexcept {
  // Counted before the free, while the block's size can still be read.
  counted(p, false);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace velk::document::testing {

HeapPeak::HeapPeak() {
  g_held = 0;
  g_peak = 0;
  g_allocations = 0;
  g_counting = true;
}

HeapPeak::~HeapPeak() { g_counting = false; }

std::int64_t HeapPeak::above_start() const { return g_peak.load(); }

std::int64_t HeapPeak::allocations() const { return g_allocations.load(); }

}  // namespace velk::document::testing
