/*
 * Exercises the executor, the poisoning locks and the hand-driven clock. Work goes in through
 * spawn or spawn_blocking, and block_on turns the returned handle into a value or an error. Where
 * a test watches another thread's progress it polls with an upper bound, so a count that stays
 * wrong ends in a failed check.
 */
#include "velk/sdk/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "velk/sdk/clock.h"
#include "velk/base/guarded.h"

namespace velk::sdk {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorTest, SpawnGivesResultsAndJoinErrors) {
  Executor ex(2);
  auto ok = ex.spawn([] { return 41 + 1; });
  // The lambda needs its written return type: with only a throw in the body it would be deduced as
  // void. The exception stays inside the task and comes out of block_on as an error.
  auto thrown = ex.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto nothing = ex.spawn_blocking([] {});
  auto a = block_on(ok);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 42);
  auto b = block_on(thrown);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, "task panicked: boom");
  EXPECT_TRUE(block_on(nothing).ok());
}

TEST(ExecutorTest, BlockingPoolGrowsForWaitingJobsAndRetiresIdleThreads) {
  Executor ex(1, 50ms);
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::vector<JoinHandle<std::function<void()>>> jobs;
  for (int i = 0; i < 6; ++i) {
    // The std::function wrapper gives the jobs a type that can be named, so the six handles fit in
    // one vector.
    jobs.push_back(ex.spawn_blocking(std::function<void()>([&] {
      ++inside;
      while (!release) std::this_thread::sleep_for(1ms);
    })));
  }
  // All six block at once: the pool must have grown to hold them.
  for (int i = 0; i < 60000 && inside < 6; ++i) std::this_thread::sleep_for(1ms);
  // EXPECT, not ASSERT: returning here would skip the release below and leave the jobs spinning on
  // locals that are going away.
  EXPECT_EQ(inside.load(), 6);
  release = true;
  for (auto& j : jobs) EXPECT_TRUE(block_on(j).ok());
  for (int i = 0; i < 60000 && ex.blocking_threads() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ex.blocking_threads(), 0u);
  // A retired pool grows again.
  EXPECT_EQ(*block_on(ex.spawn_blocking([] { return 7; })), 7);
}

TEST(ExecutorTest, CurrentIsTheRunningExecutor) {
  Executor ex(1);
  auto r = block_on(ex.spawn_blocking([&] { return &Executor::current() == &ex; }));
  EXPECT_TRUE(*r);
}

TEST(ExecutorTest, OnlyItsOwnBlockingThreadsAreOnItsBlockingPool) {
  Executor ex(1), other(1);
  EXPECT_FALSE(ex.on_blocking_thread());
  EXPECT_TRUE(*block_on(ex.spawn_blocking([&] { return ex.on_blocking_thread(); })));
  // Both the kind of thread and its owner count: a task from plain spawn is not on the pool, nor
  // is a blocking thread of another executor.
  EXPECT_FALSE(*block_on(ex.spawn([&] { return ex.on_blocking_thread(); })));
  EXPECT_FALSE(*block_on(other.spawn_blocking([&] { return ex.on_blocking_thread(); })));
}

TEST(GuardedTest, ExceptionInsideTheLockPoisonsIt) {
  Guarded<int> g(1);
  {
    auto l = g.lock();
    ASSERT_TRUE(l.ok());
    **l = 2;
  }
  EXPECT_FALSE(g.poisoned());
  try {
    auto l = g.lock_or_panic("value poisoned");
    *l = 3;
    // Unwinds through `l` while it still holds the lock, which is what poisons the value; the
    // clean unlock in the block above did not.
    throw std::runtime_error("failed half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  EXPECT_FALSE(g.lock().ok());
  try {
    (void)g.lock_or_panic("value poisoned");
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "value poisoned");
  }
}

TEST(GuardedTest, FailingReaderDoesNotPoisonButFailingWriterDoes) {
  RwGuarded<int> g(0);
  try {
    auto r = g.read_or_panic("x poisoned");
    // A reader leaves no half-made change behind, so unwinding through its guard keeps the value
    // usable. After the writer's throw even reads panic.
    throw std::runtime_error("reader");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.poisoned());
  try {
    auto w = g.write_or_panic("x poisoned");
    throw std::runtime_error("writer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  EXPECT_THROW((void)g.read_or_panic("x poisoned"), Panic);
}

TEST(ManualClockTest, WaitersWakeWhenTimeIsAdvanced) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> timed_out{false};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    timed_out = !clock.wait_until(lock, cv, clock.now() + 15s, [] { return false; });
  });
  // Lets the waiter compute its deadline of now + 15s before the clock moves; one computed after
  // the advance would lie 15s further on.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(timed_out.load());
  clock.advance(15s);
  waiter.join();
  EXPECT_TRUE(timed_out.load());

  ManualClock fast(true);
  // Nobody else advances this clock: built with true, it moves itself by the length of the sleep.
  fast.sleep_for(5s);
  EXPECT_EQ(fast.slept(), 5s);
  EXPECT_EQ(fast.now().time_since_epoch(), 5s);
}

// Tests wait for a sleep to show in slept() and then advance by its length:
// that advance must end that very sleep, however late the sleeper runs.
TEST(ManualClockTest, AnAdvanceAfterASleepShowsEndsThatSleep) {
  ManualClock clock;
  constexpr int kRounds = 300;
  std::thread sleeper([&] {
    for (int i = 0; i < kRounds; ++i) clock.sleep_for(1s);
  });
  for (int i = 1; i <= kRounds; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (clock.slept() < i * 1s && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // In round 3 slept() must be exactly 3s. If the advance of round 2 had missed its sleep, the
    // total would stay at 2s until the deadline.
    if (clock.slept() != i * 1s) {
      ADD_FAILURE() << "the sleep of round " << i - 1 << " outlived the advance meant to end it";
      break;
    }
    clock.advance(1s);
  }
  clock.advance(kRounds * 1s);  // frees a sleeper left behind by a failure
  sleeper.join();
}

}  // namespace
}  // namespace velk::sdk
