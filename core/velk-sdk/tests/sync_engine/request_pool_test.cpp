#include "velk/sdk/sync_engine/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace velk::sdk {
namespace {

using namespace std::chrono_literals;
using Submitted = RequestPool::Submitted;

// A gate that jobs wait on until the test opens it, and a log of what ran.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> ran;

  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void record(int n) {
    std::lock_guard lock(mutex);
    ran.push_back(n);
    cv.notify_all();
  }
  bool wait_ran(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return ran.size() >= n; });
  }
  std::vector<int> log() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

// One peer: one job at a time, in order, and a queue that refuses past its
// bound; the running job does not count against it.
TEST(RequestPool, APeersJobsRunOneAtATimeInOrderBehindABoundedQueue) {
  RequestPool pool(RequestPool::Limits{4, 3});
  Gate gate;
  std::atomic<int> running{0}, most{0};
  auto job = [&](int n) {
    return [&, n] {
      most = std::max(most.load(), ++running);
      if (n == 0) gate.wait();
      --running;
      gate.record(n);
    };
  };
  ASSERT_EQ(pool.submit(7, job(0)), Submitted::Queued);
  while (running == 0) std::this_thread::yield();  // job 0 has left the queue
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(pool.submit(7, job(n)), Submitted::Queued) << n;
  EXPECT_EQ(pool.submit(7, job(4)), Submitted::Full);
  gate.release();
  ASSERT_TRUE(gate.wait_ran(4));
  EXPECT_EQ(gate.log(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_LE(pool.threads(), 4u);
}

// With one worker busy on a long queue of one peer, another peer's job runs
// next rather than after that whole queue.
TEST(RequestPool, PeersAreServedInTurn) {
  RequestPool pool(RequestPool::Limits{1, 16});
  Gate gate;
  ASSERT_EQ(pool.submit(1, [&] { gate.wait(); gate.record(10); }), Submitted::Queued);
  for (int n = 11; n < 15; ++n) pool.submit(1, [&, n] { gate.record(n); });
  pool.submit(2, [&] { gate.record(20); });
  pool.submit(3, [&] { gate.record(30); });
  gate.release();
  ASSERT_TRUE(gate.wait_ran(7));
  const auto ran = gate.log();
  EXPECT_EQ(std::vector<int>(ran.begin(), ran.begin() + 4), (std::vector<int>{10, 20, 30, 11}));
}

// A job that throws ends itself only; so does a thread that cannot be made,
// as long as one worker is left: with none, the job is refused, not kept.
TEST(RequestPool, FailuresCostOneJobOnly) {
  std::atomic<int> starts{0};
  std::atomic<bool> fail{true};
  RequestPool pool(RequestPool::Limits{2, 16}, [&](std::function<void()> body) {
    ++starts;
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  Gate gate;
  EXPECT_EQ(pool.submit(1, [&] { gate.record(0); }), Submitted::NoThread);
  EXPECT_EQ(pool.threads(), 0u);

  fail = false;
  ASSERT_EQ(pool.submit(1, [&] { gate.wait(); throw std::runtime_error("boom"); }), Submitted::Queued);
  fail = true;  // the second worker cannot be made: the one there takes it later
  EXPECT_EQ(pool.submit(2, [&] { gate.record(2); }), Submitted::Queued);
  EXPECT_EQ(pool.submit(1, [&] { gate.record(1); }), Submitted::Queued);
  gate.release();
  ASSERT_TRUE(gate.wait_ran(2));
  EXPECT_EQ(gate.log(), (std::vector<int>{2, 1}));
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_GE(starts.load(), 3);
}

// The pool may be let go by one of its own jobs (the job held the last
// reference): the worker must not try to join itself.
TEST(RequestPool, AJobMayDropTheLastReference) {
  auto pool = std::make_shared<RequestPool>();
  Gate gate;
  auto* raw = pool.get();
  ASSERT_EQ(raw->submit(1, [&gate, held = std::move(pool)]() mutable {
    gate.wait();
    held.reset();
    gate.record(1);
  }), Submitted::Queued);
  gate.release();
  EXPECT_TRUE(gate.wait_ran(1));
}

}  // namespace
}  // namespace velk::sdk
