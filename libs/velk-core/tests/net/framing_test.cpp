/*
 * Checks how a running link seals, splits, refuses and sorts what it carries, from the nonce
 * counter and key cutting up to wrapped messages. Most link tests complete a handshake first, then
 * take sealed frames from the client's outbox, alter or split them, and write them into the
 * server's ring for processing. What the server accepted appears in its message list, and what it
 * refused in its close count. The two ends share a nonce sequence, so a frame that was sealed but
 * never accepted puts them out of step until a test realigns them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pipe_fixture.h"
#include "velk/core/net/handshake_format.h"
#include "velk/core/net/messages.h"

using namespace velk_test;
using namespace velk_c2c;

namespace {

using nonce = std::array<uint8_t, kNonceSize>;

// The last eight bytes act as one big-endian counter behind a fixed four-byte prefix. In the
// second row four 0xFF bytes roll over and byte 7 becomes 1. In the third the whole counter wraps
// to zero and byte 3 stays 7, so the carry stops at the prefix.
TEST(Nonce, IncrementCarriesThroughBytesFourToElevenOnly) {
  struct row {
    nonce before;
    nonce after;
  };
  const row rows[] = {
      {{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{9, 9, 9, 9, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {9, 9, 9, 9, 0, 0, 0, 1, 0, 0, 0, 0}},
      {{7, 7, 7, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    nonce n = r.before;
    velk_nonce_increment(n.data());
    EXPECT_EQ(n, r.after);
  }
}

TEST(KeySchedule, SidesCutOppositeColumnsOfTheSecret) {
  uint8_t secret[kDhSize];
  // Each byte holds its own offset, so a cut byte tells where it came from: the client's outgoing
  // key begins at 0, its outgoing nonce at 16, its incoming key at 32, and its incoming nonce ends
  // at 48 + 11 = 59.
  for (size_t i = 0; i < kDhSize; ++i) secret[i] = static_cast<uint8_t>(i);
  velk_connection client;
  velk_connection server;
  // Decides which half is used for sending, so it is set before the keys are cut. The server keeps
  // the default and gets the halves the other way round.
  client.outgoing = true;
  velk_connection_cut_keys(&client, secret);
  velk_connection_cut_keys(&server, secret);
  EXPECT_EQ(client.out_key[0], 0);
  EXPECT_EQ(client.out_nonce[0], 16);
  EXPECT_EQ(client.in_key[0], 32);
  EXPECT_EQ(client.in_nonce[11], 59);
  EXPECT_EQ(server.in_key, client.out_key);
  EXPECT_EQ(server.out_nonce, client.in_nonce);
}

class Running : public PipeFixture {
 protected:
  void SetUp() override {
    handshake();
    // one_frame takes the whole outbox, so anything left from the handshake would be returned as
    // part of the first frame.
    client_side.outbox.clear();
    server_side.outbox.clear();
  }
  // Seals text as the client and removes the result from the outbox before it can be delivered.
  // The client's outgoing nonce advances regardless, so frames must reach the server in the order
  // they were made.
  std::vector<uint8_t> one_frame(const std::string& text) {
    EXPECT_EQ(velk_core_send(&client, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
    std::vector<uint8_t> frame;
    frame.swap(client_side.outbox);
    return frame;
  }
  // Puts raw bytes into the server's ring and processes them at once. The bytes may be part of a
  // frame or more than one frame, since the ring keeps what is not yet complete.
  void feed_server(const std::vector<uint8_t>& bytes) {
    ring_buffer_write(&server.ring, bytes.data(), static_cast<uint32_t>(bytes.size()));
    velk_core_process_data(&server);
  }
};

TEST_F(Running, MessagesArriveInOrderAndNoncesStepOncePerFrame) {
  nonce start = client.out_nonce;
  std::vector<uint8_t> a = one_frame("hello");
  std::vector<uint8_t> b = one_frame("world!");
  ASSERT_EQ(a.size(), kRunningHeaderSize + 5 + kTagSize);
  EXPECT_EQ(a[0], kRunningHeader);
  // The length is big-endian in bytes 1 to 4 and counts the tag but not the header: 5 + 16 = 21
  // fits in the last byte.
  EXPECT_EQ(a[4], 5 + kTagSize);
  // Same text under the next nonce must not repeat the ciphertext.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 5, a.begin() + 10), std::vector<uint8_t>(b.begin() + 5, b.begin() + 10));
  nonce expected = start;
  velk_nonce_increment(expected.data());
  velk_nonce_increment(expected.data());
  EXPECT_EQ(client.out_nonce, expected);

  // Both frames in one chunk, the second split across two arrivals.
  std::vector<uint8_t> both = a;
  // Three bytes of the second frame end inside its 5-byte header, so the server has to resume in
  // the middle of the length field when the rest arrives.
  both.insert(both.end(), b.begin(), b.begin() + 3);
  server_side.clock = 222;
  feed_server(both);
  feed_server(std::vector<uint8_t>(b.begin() + 3, b.end()));
  ASSERT_EQ(server_side.messages.size(), 2u);
  EXPECT_EQ(std::string(server_side.messages[0].begin(), server_side.messages[0].end()), "hello");
  EXPECT_EQ(std::string(server_side.messages[1].begin(), server_side.messages[1].end()), "world!");
  EXPECT_EQ(server.in_nonce, expected);
  EXPECT_EQ(server.last_input, 222u);
}

TEST_F(Running, TamperedFrameClosesAndLeavesTheNonce) {
  for (size_t at : {size_t{5}, size_t{9}}) {  // ciphertext byte, tag byte
    SCOPED_TRACE(at);
    // A refused frame closes the server's connection, so each round puts it back into the running
    // state by hand.
    server.context_state = VELK_CTX_IN_MAKING;
    server.transport_state = VELK_TS_WAIT_FRAME_LEN;
    server.protocol_state = VELK_PS_VELK_RUNNING;
    nonce before = server.in_nonce;
    std::vector<uint8_t> frame = one_frame("abcd");
    frame[at] ^= 0x01;
    // The close count is not reset between rounds, so it is compared with its value before the
    // feed.
    int closed = server_side.closed;
    feed_server(frame);
    EXPECT_EQ(server_side.closed, closed + 1);
    EXPECT_EQ(server.in_nonce, before);
    EXPECT_TRUE(server_side.messages.empty());
    // The client's nonce moved on; put the two back in step.
    server.in_nonce = client.out_nonce;
    // Starts the next round with an empty ring, so that nothing of the refused frame can be read
    // as a header.
    ring_buffer_init(&server.ring, server.ring_memory.get(), kVelkRingSize);
  }
}

TEST_F(Running, ShortAndEmptyFrames) {
  // A 10-byte payload cannot hold a tag: the link is closed.
  std::vector<uint8_t> tiny = {0x20, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  feed_server(tiny);
  EXPECT_EQ(server_side.closed, 1);
}

// Every message fits the 16,384-byte wrapper buffer: the largest such frame
// is read, and a header announcing one byte more closes the link at once,
// before any of its payload is waited for.
TEST_F(Running, FrameOverTheWrapperSizeClosesAtItsHeader) {
  std::vector<uint8_t> largest = one_frame(std::string(kVelkWrapBuffer, 'x'));
  ASSERT_EQ(largest.size(), kRunningHeaderSize + kVelkWrapBuffer + kTagSize);
  feed_server(largest);
  EXPECT_EQ(server_side.closed, 0);
  ASSERT_EQ(server_side.messages.size(), 1u);
  EXPECT_EQ(server_side.messages[0].size(), kVelkWrapBuffer);

  // 16384 + 16 + 1 = 16401, or 0x4011, which goes into the header as 0, 0, 0x40, 0x11. No payload
  // follows, so the close can only come from the length.
  const uint32_t over = kVelkWrapBuffer + kTagSize + 1;
  feed_server({0x20, static_cast<uint8_t>(over >> 24), static_cast<uint8_t>(over >> 16),
               static_cast<uint8_t>(over >> 8), static_cast<uint8_t>(over)});
  EXPECT_EQ(server_side.closed, 1);
  EXPECT_TRUE(log.contains("Frame of 16401 bytes over the limit of 16400")) << log.str();
}

TEST_F(Running, LastFrameFlagIsNotAMessage) {
  std::vector<uint8_t> empty = one_frame("");
  ASSERT_EQ(empty.size(), kRunningHeaderSize + kTagSize);
  std::vector<uint8_t> last = one_frame("");
  // The flag lives in the header byte, outside the sealed payload, so it can be set on a finished
  // frame. The nonce check at the end shows that this frame also used up a nonce.
  last[0] |= kFlagLastFrame;
  feed_server(empty);
  feed_server(last);
  EXPECT_TRUE(server_side.messages.empty());
  EXPECT_EQ(server_side.closed, 0);
  EXPECT_EQ(server.frame_flags, 0);
  EXPECT_TRUE(log.contains("LAST frame received on relay connection"));
  EXPECT_EQ(server.in_nonce, client.out_nonce);
}

TEST_F(Running, BlockedOutputHoldsOneFrameAndRefusesMore) {
  // The transport takes 7 bytes of a 29-byte frame: 5 of header, 8 of text with its terminating
  // zero, and 16 of tag.
  client_side.accept_limit = 7;
  const uint8_t text[] = "payload";
  // -3 means the frame was sealed and is held for later, with the nonce already used, while -2
  // below means nothing was taken. Only the second message still has to be sent again by the
  // caller.
  EXPECT_EQ(velk_core_send(&client, text, sizeof text), -3);
  EXPECT_TRUE(client.output_blocked);
  EXPECT_EQ(client.pending.size(), kRunningHeaderSize + sizeof text + kTagSize);
  EXPECT_EQ(client.pending_written, 7u);
  nonce after_first = client.out_nonce;
  EXPECT_EQ(velk_core_send(&client, text, sizeof text), -2);
  EXPECT_EQ(client.out_nonce, after_first);
}

TEST_F(Running, GoneTransportAndDeadSlots) {
  client_side.transport_gone = true;
  nonce before = client.out_nonce;
  const uint8_t text[] = "x";
  // A vanished transport must not use up a nonce. The closing and free states below both return 1
  // and differ only in what is logged.
  EXPECT_EQ(velk_core_send(&client, text, 1), -4);
  EXPECT_EQ(client.out_nonce, before);
  client.context_state = VELK_CTX_CLOSING;
  EXPECT_EQ(velk_core_send(&client, text, 1), 1);
  EXPECT_TRUE(log.contains("Attempt to send data on a connection which is already closing down"));
  client.context_state = VELK_CTX_FREE;
  EXPECT_EQ(velk_core_send(&client, text, 1), 1);
  EXPECT_TRUE(log.contains("Attempt to send data on a connection which is not connected"));
}

}  // namespace

namespace {

class Messages : public velk_test::PipeFixture {
 protected:
  void SetUp() override {
    handshake();
    client_side.outbox.clear();
  }
};

TEST_F(Messages, PingIsAnsweredWithPongAndOthersAreSorted) {
  EXPECT_EQ(velk_core_handle_message(&client, kVelkPing, sizeof kVelkPing).kind, velk_message_kind::ping);
  ASSERT_FALSE(client_side.outbox.empty());
  // The answer to the ping was queued in the client's own outbox, so it has to be carried across
  // before the server can show it.
  deliver(&client_side, &server);
  ASSERT_EQ(server_side.messages.size(), 1u);
  EXPECT_EQ(server_side.messages[0], std::vector<uint8_t>(kVelkPong, kVelkPong + sizeof kVelkPong));
  client_side.outbox.clear();
  struct row {
    std::vector<uint8_t> message;
    velk_message_kind kind;
    std::vector<uint8_t> wrapped;
  };
  // Each message is a CBOR map of one pair (0xA1) with a short text key; 0x42 opens a byte string
  // of two. An integer under "req" is dropped, while 0x45 announces five bytes where one follows
  // and is reported as unknown.
  const row rows[] = {
      {{kVelkPong, kVelkPong + sizeof kVelkPong}, velk_message_kind::pong, {}},
      {{0xA1, 0x63, 'r', 'e', 'q', 0x42, 0x07, 0x08}, velk_message_kind::request, {7, 8}},
      {{0xA1, 0x63, 'r', 'e', 's', 0x41, 0x09}, velk_message_kind::reply, {9}},
      // Not bytes, or bytes running past the end of the plaintext: dropped.
      {{0xA1, 0x63, 'r', 'e', 'q', 0x01}, velk_message_kind::dropped, {}},
      {{0xA1, 0x63, 'r', 'e', 'q', 0x45, 0x01}, velk_message_kind::unknown, {}},
      {{0xA1, 0x61, 'x', 0x01}, velk_message_kind::unknown, {}},
  };
  for (const row& r : rows) {
    velk_message m = velk_core_handle_message(&client, r.message.data(), r.message.size());
    EXPECT_EQ(m.kind, r.kind);
    EXPECT_EQ(std::vector<uint8_t>(m.wrapped.begin(), m.wrapped.end()), r.wrapped);
  }
  // The message has only four bytes, so the logged eight are filled up with zeros.
  EXPECT_TRUE(log.contains("Unknown message on wire! First bytes: a1 61 78 01 00 00 00 00"));
  EXPECT_TRUE(client_side.outbox.empty());
}

TEST(Wrap, FramesUpTo16352BytesAreWrapped) {
  std::vector<uint8_t> frame(kVelkMaxWrapped, 0x5A), out;
  ASSERT_TRUE(velk_c2c_wrap("res", frame.data(), frame.size(), &out));
  EXPECT_LE(out.size(), kVelkWrapBuffer);
  velk_message m = velk_core_handle_message(nullptr, out.data(), out.size());
  EXPECT_EQ(m.kind, velk_message_kind::reply);
  EXPECT_EQ(m.wrapped.size(), frame.size());
  // The frame is now 16353 bytes, one too many, and it is used again below as the oversized
  // payload.
  frame.push_back(0);
  EXPECT_FALSE(velk_c2c_wrap("res", frame.data(), frame.size(), &out));
  // One byte over, wrapped by a peer that ignores the limit: not handed on.
  std::vector<uint8_t> over{0xA1, 0x63, 'r', 'e', 's', 0x59, static_cast<uint8_t>(frame.size() >> 8),
                            static_cast<uint8_t>(frame.size())};
  over.insert(over.end(), frame.begin(), frame.end());
  m = velk_core_handle_message(nullptr, over.data(), over.size());
  EXPECT_EQ(m.kind, velk_message_kind::oversized);
  EXPECT_TRUE(m.wrapped.empty());
}

}  // namespace
