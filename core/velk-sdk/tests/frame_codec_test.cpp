/*
 * Checks how frames are written and read over a socket pair: a version byte, a four-byte length,
 * then a CBOR body. Many tests put raw bytes together with header() and raw_send, so that they can
 * send what the real writers would not, and look at what read_frame makes of them. Others go
 * through write_frame and FrameWriter, also from two threads at once. The last test pins the texts
 * of the errors.
 */
#include "velk/sdk/frame_codec.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"
#include "velk/cbor/codec.h"
#include "velk/sdk/frame_format.h"

namespace velk::sdk {
namespace {

using namespace testing;

// The length goes out big-endian: 300 is 0x12c, so the four bytes after the version are 00 00 01
// 2c.
std::vector<uint8_t> header(uint8_t version, uint32_t length) {
  return {version, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

void raw_send(int fd, const std::vector<uint8_t>& bytes) {
  // ASSERT_TRUE returns from this helper only, which is why the helper must be void; the calling
  // test carries on.
  ASSERT_TRUE(send_all(fd, bytes.data(), bytes.size()).ok());
}

// A frame whose body is a byte string padded so the body is exactly `size`.
std::vector<uint8_t> body_of_size(std::size_t size) {
  // 0x5a + 4-byte length, then the bytes.
  std::vector<uint8_t> body{0x5a};
  // Five bytes go to the CBOR prefix, so `size` must be at least 5 or the subtraction wraps. For
  // 4194304 it gives 4194299, written as 00 3f ff fb.
  const uint32_t n = static_cast<uint32_t>(size - 5);
  for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<uint8_t>(n >> s));
  body.resize(size, 0xab);
  return body;
}

TEST(FrameCodecTest, RoundTripKeepsMapOrderThroughBothWriters) {
  SocketPair p;
  cbor::Map m;
  m.emplace_back(T("zeta"), I(-5));
  m.emplace_back(T("alpha"), A({B({1, 2}), cbor::Value::floating(1.5), cbor::Value::null()}));
  // A second `zeta` on purpose: a codec that merged or sorted keys would fail the comparison
  // below.
  m.emplace_back(T("zeta"), cbor::Value::tag(42, T("dup key kept")));
  const auto value = cbor::Value::map(m);
  // Both writes finish before anything is read, so the two frames have to fit in the socket's
  // buffer. This one must come before release_a hands the descriptor to the FrameWriter.
  ASSERT_TRUE(write_frame(p.a, value).ok());
  auto writer = std::make_shared<FrameWriter>(p.release_a());
  ASSERT_TRUE(writer->send(value).ok());
  for (int i = 0; i < 2; ++i) {
    auto got = read_frame(p.b);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, value);
  }
}

TEST(FrameCodecTest, BodyLimitIsInclusive) {
  SocketPair p;
  // Needs its own thread: a body of 4 MiB does not fit in the socket's buffer, so the send blocks
  // until the test reads.
  std::thread writer([&] {
    auto body = body_of_size(frame_format::kMaxBody);
    auto h = header(0x20, frame_format::kMaxBody);
    raw_send(p.a, h);
    raw_send(p.a, body);
    raw_send(p.a, header(0x20, frame_format::kMaxBody + 1));
    raw_send(p.a, header(0x20, 1));  // would be the next bytes if the body were consumed
  });
  auto big = read_frame(p.b);
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->as_bytes().size(), frame_format::kMaxBody - 5);
  auto over = read_frame(p.b);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), SdkError::Kind::OversizedFrame);
  EXPECT_EQ(over.error().message(), "frame too large (4194305 bytes)");
  // Joining first makes sure the last header has been sent, so the single recv below can find all
  // five bytes.
  writer.join();
  // Nothing of the refused body was consumed: the next 5 bytes are the next header.
  uint8_t next[5];
  ASSERT_EQ(::recv(p.b, next, 5, 0), 5);
  EXPECT_EQ(next[0], 0x20);
  EXPECT_EQ(next[4], 1);
}

TEST(FrameCodecTest, HeaderAndBodyFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    SdkError::Kind kind;
    std::string message_part;
  };
  std::vector<uint8_t> nested = header(0x20, 300);
  nested.insert(nested.end(), 300, 0x81);  // 300 nested one-element arrays, truncated
  std::vector<uint8_t> deep257 = header(0x20, 258);
  // Unlike the case above, this body is complete: 257 one-element arrays around the integer 0 make
  // 258 bytes. Its depth is the only thing wrong with it, and the 256-deep body of the next test
  // marks the other side of the limit.
  deep257.insert(deep257.end(), 257, 0x81);
  deep257.push_back(0x00);
  const std::vector<Case> cases = {
      {"version 0x05", header(0x05, 1), SdkError::Kind::BadVersion, "unexpected frame version 0x05"},
      {"version 0xa0", header(0xA0, 1), SdkError::Kind::BadVersion, "unexpected frame version 0xa0"},
      {"zero length", header(0x20, 0), SdkError::Kind::CborDecode, "cbor decode: "},
      {"300 deep", nested, SdkError::Kind::CborDecode, "cbor decode: "},
      {"257 deep", deep257, SdkError::Kind::CborDecode, "cbor decode: "},
  };
  for (const auto& c : cases) {
    SocketPair p;
    // The version cases announce a body of one byte that never comes, and the socket stays open.
    // read_frame must refuse them from the header alone, or it would wait here for good.
    raw_send(p.a, c.bytes);
    auto got = read_frame(p.b);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_NE(got.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << got.error().message();
  }
}

TEST(FrameCodecTest, DepthOf256IsAccepted) {
  SocketPair p;
  std::vector<uint8_t> bytes = header(0x20, 257);
  bytes.insert(bytes.end(), 256, 0x81);
  bytes.push_back(0x00);
  raw_send(p.a, bytes);
  EXPECT_TRUE(read_frame(p.b).ok());
}

TEST(FrameCodecTest, BadBodyKeepsTheStreamAlignedAndExtraItemsAreIgnored) {
  SocketPair p;
  // Three frames in one send: a malformed one, one with two items in its body, and a plain one. If
  // the reader left part of a body unread, the next read would take body bytes for a header.
  std::vector<uint8_t> bytes = header(0x20, 2);
  bytes.insert(bytes.end(), {0x1c, 0x00});  // reserved additional info: malformed
  auto two_items = header(0x20, 2);
  two_items.insert(two_items.end(), {0x01, 0x02});
  bytes.insert(bytes.end(), two_items.begin(), two_items.end());
  auto three = header(0x20, 1);
  three.push_back(0x03);
  bytes.insert(bytes.end(), three.begin(), three.end());
  raw_send(p.a, bytes);
  EXPECT_EQ(read_frame(p.b).error().kind(), SdkError::Kind::CborDecode);
  // The second body holds 1 and 2; only the first item is returned, yet the whole body is
  // consumed.
  EXPECT_EQ(*read_frame(p.b), I(1));
  EXPECT_EQ(*read_frame(p.b), I(3));
}

TEST(FrameCodecTest, PeerClosingInsideTheHeaderIsAShortRead) {
  SocketPair r;
  // Three of the header's five bytes; the shutdown after them turns the wait for the rest into an
  // end of stream.
  raw_send(r.a, {0x20, 0, 0});
  ::shutdown(r.a, SHUT_WR);
  auto got = read_frame(r.b);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "io: failed to fill whole buffer");
}

TEST(FrameCodecTest, ConcurrentMegabyteFramesNeverInterleave) {
  SocketPair p;
  auto writer = std::make_shared<FrameWriter>(p.release_a());
  // A frame of 1 MiB generally takes several partial sends, so two writers get many chances to
  // mix. The differing fill bytes make a mixed body unequal to both values.
  const auto one = cbor::Value::bytes(cbor::ByteString(1 << 20, 0x11));
  const auto two = cbor::Value::bytes(cbor::ByteString(1 << 20, 0x22));
  std::vector<cbor::Value> got;
  std::thread reader([&] {
    for (int i = 0; i < 8; ++i) {
      auto f = read_frame(p.b);
      // Ends the thread quietly; the count of 8 after the joins reports the lost frames.
      if (!f.ok()) return;
      got.push_back(std::move(f).value());
    }
  });
  std::thread t1([&] { for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer->send(one).ok()); });
  std::thread t2([&] { for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer->send(two).ok()); });
  t1.join();
  t2.join();
  reader.join();
  // `got` belongs to the reader thread until its join, so it is looked at only from here on.
  ASSERT_EQ(got.size(), 8u);
  int ones = 0;
  for (const auto& v : got) {
    ASSERT_TRUE(v == one || v == two);
    ones += v == one;
  }
  EXPECT_EQ(ones, 4);
}

TEST(FrameCodecTest, WritingToAClosedPeerIsAnIoError) {
  SocketPair p;
  p.close_b();
  // The failure has to come back as a value: an ordinary write to a closed socket raises SIGPIPE,
  // which would end the whole test program.
  auto sent = write_frame(p.a, I(1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), SdkError::Kind::Io);
  auto writer = std::make_shared<FrameWriter>(p.release_a());
  EXPECT_EQ(writer->send(I(1)).error().kind(), SdkError::Kind::Io);
}

TEST(SdkErrorTest, MessagesAndDiagnosticForms) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<SdkError, std::string>> cases = {
      {SdkError::io_short_read(), "io: failed to fill whole buffer"},
      {SdkError::remote(8, "Command not found or permission denied."),
       "rpc error 8: Command not found or permission denied."},
      {SdkError::no_data(), "rpc returned no data"},
      {SdkError::timeout(milliseconds(15000)), "request timed out after 15s"},
      {SdkError::timeout(milliseconds(1500)), "request timed out after 1.5s"},
      {SdkError::disconnected(), "disconnected from velk-core"},
      {SdkError::handshake("status missing"), "handshake with velk-core failed: status missing"},
      {SdkError::denied("denied by the user"), "velk-core refused this app: denied by the user"},
      {SdkError::core_key_changed("0102abcd", "ffeeddcc"),
       "velk-core's host key changed (pinned 0102abcd\u2026, now ffeeddcc\u2026); if Velk was reset "
       "or replaced on purpose, forget the pinned core and reconnect"},
      {SdkError::credential("wrong secret (or tampered slot)"),
       "app credential: wrong secret (or tampered slot)"},
      {SdkError::decode("x"), "decode: x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
  // The debug form names the variant and its fields and puts quotes round the texts but not round
  // the code.
  EXPECT_EQ(SdkError::remote(8, "m").debug(), "Remote { code: 8, msg: \"m\" }");
  EXPECT_EQ(SdkError::core_key_changed("a", "b").debug(), "CoreKeyChanged { pinned: \"a\", now: \"b\" }");
}

}  // namespace
}  // namespace velk::sdk
