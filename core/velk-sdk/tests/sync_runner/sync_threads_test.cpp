#include "velk/sdk/sync_runner/sync_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>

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
  EXPECT_TRUE(threads.wait_ended(5s));
  EXPECT_EQ(threads.running(), 0);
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
  EXPECT_TRUE(threads.wait_ended(5s));
}

}  // namespace
}  // namespace velk::sdk
