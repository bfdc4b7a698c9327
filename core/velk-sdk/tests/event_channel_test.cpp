#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "velk/sdk/app_event.h"

namespace velk::sdk {
namespace {

using namespace std::chrono_literals;

AppEvent frame_of(std::size_t size) { return AppEvent{AppEvent::Kind::PeerFrame, {}, Bytes(size, 1)}; }

// Peers' frames waiting past the first bound stop the reader, which then
// leaves the core's socket unread, until the application takes some, or
// until a reply must be read; past the second bound a frame is dropped,
// while the link's own events still go through.
TEST(EventChannel, PeersFramesAreBoundedAndHoldTheReader) {
  EventChannel channel;
  constexpr std::size_t kFrame = 64 * 1024;
  while (channel.queued_frame_bytes() < kEventQueueBytes) ASSERT_TRUE(channel.send(frame_of(kFrame)));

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

  while (channel.queued_frame_bytes() + kFrame <= kEventQueueMaxBytes) ASSERT_TRUE(channel.send(frame_of(kFrame)));
  const std::size_t full = channel.queued_frame_bytes();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(channel.send(frame_of(kFrame)));
  EXPECT_TRUE(channel.send(frame_of(kFrame)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(channel.queued_frame_bytes(), full);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line, not one per frame
  ASSERT_TRUE(channel.send(AppEvent{AppEvent::Kind::PeerOffline, {}, {}}));
  std::optional<AppEvent> last;
  while (auto e = channel.try_recv()) last = std::move(e);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, AppEvent::Kind::PeerOffline);
  EXPECT_EQ(channel.queued_frame_bytes(), 0u);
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
  EXPECT_EQ(channel.queued_frame_bytes(), kEventQueueBytes);
  channel.wait_for_room(kEventQueueBytes, [] { return false; });  // returns: nobody waits on it

  std::atomic<bool> through{false};
  channel.set_drained(true);
  std::thread reader([&] {
    channel.wait_for_room(kEventQueueBytes, [] { return false; });
    through = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(through) << "the reader went on past the bound with a taker";
  channel.set_drained(false);  // the taker is gone again: the reader goes on
  reader.join();
  EXPECT_TRUE(through);
}

}  // namespace
}  // namespace velk::sdk
