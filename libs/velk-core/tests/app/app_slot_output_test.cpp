// The slot output queue: writes at the end of the turn, growth, backpressure at 1 MiB,
// death past 32 MiB, and the 30-second stall measured on the clock hook.
#include "inprocess_core.h"
#include "velk/core/app/app_format.h"
#include "velk/core/app/app_peer_share.h"
#include "velk/core/app/app_server.h"
#include "velk/core/clock.h"

namespace velk_test {
namespace {

int64_t g_now = 1000;
int64_t manual_seconds() { return g_now; }

class slot_output : public inprocess_core {
 protected:
  void SetUp() override {
    inprocess_core::SetUp();
    velk_clock_set({manual_seconds, nullptr});
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    slot = velk_app_slot_take(pair[0], -1);
    app_fd = pair[1];
  }
  void TearDown() override {
    velk_clock_use_system();
    close(app_fd);
    inprocess_core::TearDown();
  }

  // A frame sent in a loop turn, and that turn's flush.
  void send(size_t payload) {
    bytes b(payload, 0xf6);
    app_server_send_to_slot(core.get(), slot, b.data(), b.size());
    velk_app_slots_flush_queued();
  }

  size_t drain() {
    size_t total = 0;
    uint8_t buffer[65536];
    for (;;) {
      ssize_t n = recv(app_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }

  int slot = -1;
  int app_fd = -1;
};

TEST_F(slot_output, AnAppThatKeepsUpNeverWaits) {
  send(100);
  EXPECT_EQ(velk_app_slot_queued(slot), 0u);
  uint8_t frame[105];
  ASSERT_EQ(recv(app_fd, frame, sizeof frame, 0), 105);
  EXPECT_EQ(frame[0], 0x20);
  EXPECT_EQ(frame[4], 100);
  EXPECT_FALSE(velk_app_output_backpressure());
}

TEST_F(slot_output, FramesOfOneTurnLeaveTogetherAtItsEnd) {
  bytes b(10, 0xf6);
  for (int i = 0; i < 3; ++i) app_server_send_to_slot(core.get(), slot, b.data(), b.size());
  uint8_t byte;
  EXPECT_EQ(recv(app_fd, &byte, 1, MSG_DONTWAIT), -1) << "nothing leaves before the turn's flush";
  EXPECT_EQ(velk_app_slot_queued(slot), 45u);
  velk_app_slots_flush_queued();
  EXPECT_EQ(velk_app_slot_queued(slot), 0u);
  EXPECT_EQ(drain(), 45u);
}

TEST_F(slot_output, BackpressureDrainAndDeath) {
  // Fill the socket, then the queue past 1 MiB.
  for (int i = 0; i < 40; ++i) send(65536);
  uint64_t queued = velk_app_slot_queued(slot);
  EXPECT_GT(queued, 1048576u);
  EXPECT_TRUE(velk_app_output_backpressure());
  EXPECT_FALSE(velk_app_output_backpressure());  // read and clear
  EXPECT_FALSE(velk_app_output_drained());

  // The app reads; the queue drains on flush and gives its big buffer back.
  while (velk_app_slot_queued(slot) > 0) {
    drain();
    velk_app_slot_flush(slot);
  }
  EXPECT_TRUE(velk_app_output_drained());
  EXPECT_EQ(velk_app_slot_at(slot)->out.capacity, 0u);

  // 32 MiB unread: the slot is marked dead and later frames are dropped.
  while (!velk_app_slot_at(slot)->out.dead) send(1048576);
  EXPECT_TRUE(log.contains("bytes unread by the app — dropping it")) << log.str();
  EXPECT_LE(velk_app_slot_queued(slot), 33554432u);
  uint64_t before = velk_app_slot_queued(slot);
  send(10);
  EXPECT_EQ(velk_app_slot_queued(slot), before);
  EXPECT_TRUE(velk_app_slot_stalled(slot, g_now));
}

TEST_F(slot_output, StallIsMeasuredFromTheLastProgress) {
  for (int i = 0; i < 20; ++i) send(65536);
  ASSERT_GT(velk_app_slot_queued(slot), 0u);
  EXPECT_FALSE(velk_app_slot_stalled(slot, g_now + 30));
  EXPECT_TRUE(velk_app_slot_stalled(slot, g_now + 31));
  // Progress restarts the 30 seconds.
  g_now += 20;
  drain();
  velk_app_slot_flush(slot);
  ASSERT_GT(velk_app_slot_queued(slot), 0u);
  EXPECT_FALSE(velk_app_slot_stalled(slot, g_now + 30));

  // The loop's once-a-second sweep drops the slot and closes it.
  auto server = velk_make_app_server(core.get());
  server->drop_stalled(g_now + 10);
  EXPECT_TRUE(velk_app_slot_at(slot)->connected);
  server->drop_stalled(g_now + 31);
  EXPECT_FALSE(velk_app_slot_at(slot)->connected);
  EXPECT_TRUE(log.contains("App slot 0 stopped reading")) << log.str();
  drain();
  uint8_t byte;
  EXPECT_EQ(recv(app_fd, &byte, 1, MSG_DONTWAIT), 0);  // end of stream
}

// The app protocol's payload limit holds for what the core sends too: an app
// reader refuses a longer frame, so the frame is dropped here and the slot
// lives on.
TEST_F(slot_output, FramesOverTheAppLimitAreNotSent) {
  struct row {
    size_t payload;
    uint64_t queued;  // frame bytes taken
  };
  for (const row& r : {row{velk_app_wire::kMaxPayload + 1, 0}, row{velk_app_wire::kMaxPayload, velk_app_wire::kMaxPayload + 5}}) {
    SCOPED_TRACE(r.payload);
    bytes b(r.payload, 0xf6);
    app_server_send_to_slot(core.get(), slot, b.data(), b.size());
    EXPECT_EQ(velk_app_slot_queued(slot), r.queued);
    EXPECT_FALSE(velk_app_slot_at(slot)->out.dead);
    velk_app_slot_reset_output(slot);
  }
  EXPECT_TRUE(log.contains("over the app limit")) << log.str();
}

TEST_F(slot_output, SlotNumbersOutsideTheTableDoNothing) {
  for (int bad : {-1, 20}) {
    EXPECT_EQ(velk_app_slot_queued(bad), 0u);
    EXPECT_FALSE(velk_app_slot_stalled(bad, g_now));
    velk_app_slot_flush(bad);
    velk_app_slot_reset_output(bad);
    app_server_send_to_slot(core.get(), bad, reinterpret_cast<const uint8_t*>("x"), 1);
  }
  const uint8_t nobody[32] = {9};
  send_core_to_app(core.get(), nobody, reinterpret_cast<const uint8_t*>("\xf6"), 1);
  send_core_to_app(core.get(), nobody, nullptr, 0);
  EXPECT_TRUE(log.contains("send_core_to_app with data length 0!"));
}

// A peer's frames waiting for an app count against that peer's share only,
// and stop counting once the app has them or the queue is dropped.
TEST_F(slot_output, PeersFramesCountAgainstTheirOwnShareUntilTheAppTakesThem) {
  const uint8_t app_id[32] = {7};
  velk_app_slot_set_app(slot, app_id);
  const bytes frame(1024, 0xf6);
  auto from = [&](int connection) {
    velk_app_send_from_peer(core.get(), app_id, frame.data(), frame.size(), connection);
    velk_app_slots_flush_queued();
  };
  for (int i = 0; i < 4096 && !velk_app_peer_share_full(3); ++i) from(3);
  ASSERT_TRUE(velk_app_peer_share_full(3)) << "the app's socket took everything";
  from(5);
  EXPECT_FALSE(velk_app_peer_share_full(5));
  EXPECT_EQ(velk_app_peer_held(5), frame.size() + 5);
  EXPECT_LE(velk_app_peer_held(3), kVelkPeerAppShare + frame.size() + 5);
  velk_app_send_from_peer(core.get(), app_id, frame.data(), 0, 5);  // nothing to send: nothing counted
  EXPECT_EQ(velk_app_peer_held(5), frame.size() + 5);

  while (velk_app_slot_queued(slot) > 0) {
    drain();
    velk_app_slot_flush(slot);
  }
  EXPECT_EQ(velk_app_peer_held(3), 0u);
  EXPECT_EQ(velk_app_peer_held(5), 0u);

  for (int i = 0; i < 4096 && !velk_app_peer_share_full(3); ++i) from(3);
  velk_app_slot_reset_output(slot);
  EXPECT_EQ(velk_app_peer_held(3), 0u);
  velk_app_output_backpressure();
}

class transports : public inprocess_core {};

TEST_F(transports, SpecsAndInProcessPairs) {
  EXPECT_EQ(velk_app_transport_add("inproc:9"), 0);
  EXPECT_EQ(velk_app_transport_add("tcp:0"), 0);
  EXPECT_EQ(velk_app_transport_add("unix:/tmp/x"), 0);
  EXPECT_EQ(velk_app_transport_add("ftp:21"), -1);
  EXPECT_EQ(velk_app_transport_add("inproc"), 0);
  EXPECT_EQ(velk_app_transport_add("inproc"), -1);  // a fifth
  EXPECT_EQ(velk_app_transport_count(), 4);
  EXPECT_EQ(std::string(velk_app_transport_at(0)->address), "9");

  velk_app_transports_reset();
  EXPECT_EQ(velk_inproc_app_fd(0), -1);
  ASSERT_EQ(velk_app_transport_add("inproc:9"), 0);
  ASSERT_EQ(velk_app_transports_start(core.get()), 0);
  for (int i = 0; i < 4; ++i) EXPECT_GE(velk_inproc_app_fd(i), 0) << i;
  EXPECT_EQ(velk_inproc_app_fd(4), -1);
  EXPECT_EQ(velk_inproc_app_fd(-1), -1);
  velk_inproc_claim_slots();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(velk_app_slot_at(i)->connected);
    EXPECT_TRUE(velk_app_transport_is_inproc(velk_app_slot_at(i)->transport));
  }
}

}  // namespace
}  // namespace velk_test
