#include "velk/sdk/sync_runner/sync_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace velk::sdk {
namespace {

using namespace std::chrono_literals;

TEST(SyncThreads, NamesAreCutToFifteenCharactersAndFailuresStayInTheThread) {
  auto owner = std::make_shared<SyncThreads>();
  SyncThreads& threads = *owner;
  std::promise<std::string> name;
  auto got = name.get_future();
  ASSERT_TRUE(threads.spawn("dashboard-sync-events", [&name] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  }));
  ASSERT_TRUE(threads.spawn("sync-peer-signals", [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(got.get(), "dashboard-sync-");
  EXPECT_TRUE(threads.wait_ended(60s));
  EXPECT_EQ(threads.running(), 0);
}

// What a body holds is released before its thread counts as ended: the
// event loop test tore its fixture down while a signal thread still dropped
// the last hold on the engine (and with it the store) after saying it had
// ended.
TEST(SyncThreads, AThreadHasReleasedWhatItsBodyHeldOnceItCountsAsEnded) {
  struct SlowToRelease {
    explicit SlowToRelease(std::atomic<bool>& flag) : released(flag) {}
    std::atomic<bool>& released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(50ms);
      released = true;
    }
  };
  auto threads = std::make_shared<SyncThreads>();
  std::atomic<bool> released{false};
  auto held = std::make_shared<SlowToRelease>(released);
  std::promise<void> gate;
  // The body ends only after this thread has let go, so the body's copy is
  // the last one.
  ASSERT_TRUE(threads->spawn("holder", [held, opened = gate.get_future().share()] { opened.wait(); }));
  held.reset();
  gate.set_value();
  ASSERT_TRUE(threads->wait_ended(60s));
  EXPECT_TRUE(released);
}

TEST(SyncThreads, WaitEndedTimesOutWhileAThreadRuns) {
  auto owner = std::make_shared<SyncThreads>();
  SyncThreads& threads = *owner;
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(threads.spawn("t", [gate] { gate.wait(); }));
  EXPECT_FALSE(threads.wait_ended(20ms));
  EXPECT_EQ(threads.running(), 1);
  release.set_value();
  EXPECT_TRUE(threads.wait_ended(60s));
}

}  // namespace
}  // namespace velk::sdk
