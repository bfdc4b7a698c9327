// A running TCP link's frames of one loop turn leave in one write at its end;
// what the socket does not take waits as pending output, and a link that
// closes writes its corked frames first. The handshake's writes go at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "test_support.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/net/connection_pool.h"

using namespace velk_test;

namespace {

// Puts one link straight into the running state over a local socket pair, with no handshake: the
// link writes to pair[0] and the test reads the raw sealed bytes from pair[1]. Tests therefore
// check byte counts, not decrypted content.
class CorkedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_event_queue_reset();
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Test and link share one thread, so a blocking write to a full socket would hang, as nobody
    // else reads the other end.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    uint8_t a[32] = {1}, b[32] = {2};
    link = pool->init_connection(a, b);
    link->context_state = VELK_CTX_CONNECTED;
    link->protocol_state = VELK_PS_VELK_RUNNING;
    link->fd = pair[0];
    link->send = velk_tcp_write;
  }
  void TearDown() override {
    // A test may have closed the link itself already.
    if (link->context_state != VELK_CTX_FREE) pool->close(link);
    ::close(pair[1]);
  }

  // Bytes waiting at the peer's end, read out.
  size_t arrived() {
    size_t total = 0;
    uint8_t buffer[65536];
    // Ends when nothing is waiting (-1) or the link's end is closed (0), so it never blocks.
    for (ssize_t n; (n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) total += static_cast<size_t>(n);
    return total;
  }

  log_capture log;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
  velk_connection* link = nullptr;
  int pair[2] = {-1, -1};
};

// A 100-byte message leaves as 121 bytes, two of them as 242.
constexpr size_t kFrameOverhead = 5 + 16;  // running header and tag

TEST_F(CorkedOutput, FramesOfATurnLeaveTogetherAtItsEnd) {
  std::vector<uint8_t> message(100, 0x42);
  EXPECT_EQ(velk_core_send(link, message.data(), message.size()), 0);
  EXPECT_EQ(velk_core_send(link, message.data(), message.size()), 0);
  EXPECT_EQ(arrived(), 0u) << "nothing leaves during the turn";
  pool->flush_output();
  EXPECT_EQ(arrived(), 2 * (message.size() + kFrameOverhead));
  EXPECT_EQ(link->bytes_out, 2 * (message.size() + kFrameOverhead));
  EXPECT_FALSE(link->output_blocked);
}

TEST_F(CorkedOutput, WhatTheSocketDoesNotTakeWaitsAsPendingOutput) {
  std::vector<uint8_t> message(60000, 0x42);
  size_t sealed = 0;
  // 8 MiB takes 140 frames of 60021 bytes, 8402940 in all, so that one flush cannot empty it.
  while (sealed < 8u << 20) {
    ASSERT_EQ(velk_core_send(link, message.data(), message.size()), 0);
    sealed += message.size() + kFrameOverhead;
  }
  pool->flush_output();
  ASSERT_TRUE(link->output_blocked);
  // The refused message is not added to sealed, so the totals below also show that none of it was
  // queued.
  EXPECT_EQ(velk_core_send(link, message.data(), message.size()), -2) << "blocked until the tail is out";
  size_t received = arrived();
  EXPECT_EQ(link->bytes_out, received) << "the tail counts once it is written";
  // Each arrived() empties the peer's end and so makes room for the next flush; without it the
  // loop would not finish.
  while (!link->pending.empty()) {
    ASSERT_GE(pool->flush_pending(link), 0);
    pool->flush_output();
    received += arrived();
  }
  EXPECT_EQ(received, sealed);
  EXPECT_EQ(link->bytes_out, sealed);
}

TEST_F(CorkedOutput, AClosingLinkWritesItsCorkedFramesFirst) {
  std::vector<uint8_t> message(100, 0x42);
  ASSERT_EQ(velk_core_send(link, message.data(), message.size()), 0);
  // No flush_output() here, so the bytes can only come from the close.
  pool->close(link);
  EXPECT_EQ(arrived(), message.size() + kFrameOverhead);
}

TEST_F(CorkedOutput, HandshakeWritesGoAtOnce) {
  // The same send function now uses the shorter header: 2 + 100 + 16 = 118 bytes, there without a
  // flush.
  link->protocol_state = VELK_PS_SERVER_VELK_SEND_HANDSHAKE;
  std::vector<uint8_t> message(100, 0x42);
  ASSERT_EQ(velk_core_send(link, message.data(), message.size()), 0);
  EXPECT_EQ(arrived(), 2 + message.size() + 16);  // handshake header and tag
}

}  // namespace
