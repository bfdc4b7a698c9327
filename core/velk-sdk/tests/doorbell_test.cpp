#include "velk/sdk/doorbell.h"

#include <gtest/gtest.h>

#include <thread>

#include "velk/sdk/app_event.h"

namespace velk::sdk {
namespace {

using namespace std::chrono_literals;

// Time that never moves: a wait can only end by a ring.
ManualClock frozen;

TEST(DoorbellTest, ARingBeforeTheWaitIsKeptAndTakenOnce) {
  Doorbell bell;
  bell.ring();
  bell.ring();
  EXPECT_TRUE(bell.wait(frozen, 1h));
  EXPECT_FALSE(bell.wait(frozen, 0ms));  // both rings were taken by the first wait
}

TEST(DoorbellTest, ARingFromAnotherThreadEndsTheWait) {
  Doorbell bell;
  std::thread ringer([&] {
    std::this_thread::sleep_for(5ms);
    bell.ring();
  });
  EXPECT_TRUE(bell.wait(frozen, 1h));
  ringer.join();
}

// The app link's event channel rings for every event and for its end, and
// for events that were already waiting when the bell was hung.
TEST(DoorbellTest, EventChannelRingsForEventsBeforeAndAfterTheBellIsHung) {
  const AppEvent up{AppEvent::Kind::LinkUp, {}, {}};
  {
    EventChannel events;
    auto bell = std::make_shared<Doorbell>();
    events.send(up);
    events.set_doorbell(bell);
    EXPECT_TRUE(bell->wait(frozen, 1h));
    events.set_doorbell(bell);  // the same bell again: no new ring
    events.send(up);
    EXPECT_TRUE(bell->wait(frozen, 1h));
    ASSERT_TRUE(events.try_recv());
    ASSERT_TRUE(events.try_recv());
  }
  {
    EventChannel events;
    auto bell = std::make_shared<Doorbell>();
    events.set_doorbell(bell);
    events.close_sender();
    EXPECT_TRUE(bell->wait(frozen, 1h));
  }
}

}  // namespace
}  // namespace velk::sdk
