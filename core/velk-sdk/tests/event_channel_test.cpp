#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velk/sdk/app_event.h"

namespace velk::sdk {
namespace {

using namespace std::chrono_literals;

PeerAddress contact(uint8_t b) { return PeerAddress{Bytes(32, 0x11), Bytes(32, b), Bytes(32, b), Bytes(32, b), "sync", true}; }
AppEvent frame_from(uint8_t b, Bytes data) { return AppEvent{AppEvent::Kind::PeerFrame, contact(b), std::move(data)}; }

// Frames from many contacts in turn, so no contact's share is reached.
AppEvent frame_of(std::size_t size) {
  static uint8_t next = 0;
  return frame_from(++next % 64, Bytes(size, 1));
}

// Peers' frames waiting past the first bound stop the reader, which then
// leaves the core's socket unread, until the application takes some, or
// until a reply must be read; past the second bound a frame is dropped,
// while the link's own events still go through.
TEST(EventChannel, PeersFramesAreBoundedAndHoldTheReader) {
  EventChannel channel;
  constexpr std::size_t kFrame = 64 * 1024;
  while (channel.queued_frame_cost() < kEventQueueBytes) ASSERT_TRUE(channel.send(frame_of(kFrame)));

  std::atomic<bool> must_read{false};
  std::atomic<bool> through{false};
  std::thread reader([&] {
    channel.wait_for_room(kEventQueueBytes, [&] { return must_read.load(); });
    through = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(through) << "the reader went on past the bound";
  ASSERT_TRUE(channel.try_recv());  // the application takes one: room again
  reader.join();
  EXPECT_TRUE(through);

  // A reply awaited: the reader reads on, past the first bound.
  ASSERT_TRUE(channel.send(frame_of(kFrame)));
  must_read = true;
  channel.wait_for_room(kEventQueueBytes, [&] { return must_read.load(); });

  while (channel.queued_frame_cost() + kFrame <= kEventQueueMaxBytes) ASSERT_TRUE(channel.send(frame_of(kFrame)));
  const std::size_t full = channel.queued_frame_cost();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(channel.send(frame_of(kFrame)));
  EXPECT_TRUE(channel.send(frame_of(kFrame)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(channel.queued_frame_cost(), full);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line, not one per frame
  ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::LinkDown, {}, {}}));
  std::optional<AppEvent> last;
  while (auto e = channel.try_recv()) last = std::move(e);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, AppEvent::Kind::LinkDown);
  EXPECT_EQ(channel.queued_frame_cost(), 0u);
}

// With nobody to take them (sync has stopped), frames past the first bound
// are dropped and the reader reads on; once someone takes again the
// reader is held as before.
TEST(EventChannel, FramesNobodyTakesAreDroppedAtTheFirstBoundWithoutHoldingTheReader) {
  EventChannel channel;
  constexpr std::size_t kFrame = 64 * 1024;
  channel.set_drained(false);
  ::testing::internal::CaptureStderr();
  for (std::size_t sent = 0; sent < 2 * kEventQueueBytes; sent += kFrame) ASSERT_TRUE(channel.send(frame_of(kFrame)));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_LE(channel.queued_frame_cost(), kEventQueueBytes);
  EXPECT_GT(channel.queued_frame_cost() + event_cost(frame_of(kFrame)), kEventQueueBytes);
  channel.wait_for_room(kEventQueueBytes, [] { return false; });  // returns: nobody waits on it

  std::atomic<bool> through{false};
  channel.set_drained(true);
  const std::size_t full = channel.queued_frame_cost();
  std::thread reader([&] {
    channel.wait_for_room(full, [] { return false; });
    through = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(through) << "the reader went on past the bound with a taker";
  channel.set_drained(false);  // the taker is gone again: the reader goes on
  reader.join();
  EXPECT_TRUE(through);
}

// Empty frames cost their entries: one contact's fill its share and are
// dropped past it, while another contact's events are taken in turn, each
// contact's in its order, and the link's own events after everything before.
TEST(EventChannel, OneContactsFramesCostTheirEntriesUpToItsShareAndContactsTakeTurns) {
  EventChannel channel;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(channel.send(frame_from(0xf0, Bytes(i % 2))));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::size_t one = event_cost(frame_from(0xf0, {}));
  EXPECT_GE(one, sizeof(AppEvent) + 4 * 32);
  EXPECT_LE(channel.queued_frame_cost(), kContactFrameShare);
  EXPECT_GT(channel.queued_frame_cost() + 2 * one, kContactFrameShare);
  EXPECT_NE(err.find("its frames dropped"), std::string::npos) << err;

  ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::PeerOnline, contact(0xb0), {}}));
  ASSERT_TRUE(channel.send(frame_from(0xb0, {1})));
  ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::LinkDown, {}, {}}));
  ASSERT_TRUE(channel.send(frame_from(0xb0, {2})));
  // The first contact's frames now cost less than its share: it may send again.
  ASSERT_TRUE(channel.try_recv());
  ASSERT_TRUE(channel.send(frame_from(0xf0, {3})));

  std::vector<std::string> order;
  std::size_t taken = 0;
  while (auto e = channel.try_recv()) {
    ++taken;
    if (e->kind == AppEvent::Kind::PeerOnline) order.push_back("online b");
    if (e->kind == AppEvent::Kind::LinkDown) order.push_back("link down");
    if (e->kind == AppEvent::Kind::PeerFrame && e->data.size() == 1 && e->data[0] > 0) {
      order.push_back((e->peer.ruid[0] == 0xb0 ? "b " : "f ") + std::to_string(e->data[0]));
      if (order.back() == "b 1") {
        EXPECT_LE(taken, 4u) << "b waited behind the first contact's frames";
      }
    }
  }
  ASSERT_EQ(order.size(), 5u);
  std::sort(order.begin() + 3, order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"online b", "b 1", "link down", "b 2", "f 3"}));
  EXPECT_EQ(channel.queued_frame_cost(), 0u);
}

// A contact flipping its service on and off waits as its last state: a
// route that came and went before anyone looked leaves nothing.
TEST(EventChannel, AServiceFlippingOnAndOffWaitsAsItsLastState) {
  EventChannel channel;
  PeerAddress on = contact(0xf0);
  PeerAddress off = on;
  off.online = false;
  ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::PeerOffline, off, {}}));  // it was online before
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::PeerOnline, on, {}}));
    ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::PeerOffline, off, {}}));
  }
  ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::PeerOnline, on, {}}));
  std::vector<AppEvent::Kind> kinds;
  while (auto e = channel.try_recv()) kinds.push_back(e->kind);
  EXPECT_EQ(kinds, (std::vector<AppEvent::Kind>{AppEvent::Kind::PeerOffline, AppEvent::Kind::PeerOnline}));
}

}  // namespace
}  // namespace velk::sdk
