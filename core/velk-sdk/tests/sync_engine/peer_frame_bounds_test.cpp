/*
 * Checks two functions that work on the encoded bytes of a peer's frame: one counts CBOR items
 * within limits on number and depth, the other finds the id a reply answers.
 */
#include "velk/sdk/sync_engine/peer_frame_bounds.h"

#include <gtest/gtest.h>

#include "fake_carrier.h"

namespace velk::sdk {
namespace {

using namespace testing;

TEST(PeerFrameBounds, ItemsAreCountedOnTheRawBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t max_items;
    unsigned max_depth;
    std::optional<std::size_t> want;
  };
  const Bytes map_of_two = encoded(M({{"op", T("x")}, {"args", A({I(1), I(2)})}}));  // map, 2 keys, 2 values, 2 elements
  // Breaks are not items: the indefinite case counts the array, the 1, the text and its chunk,
  // which makes 4. Depth counts containers only, so two nested arrays around a scalar fit a bound
  // of 2. The huge claims come with almost no content and must yield nothing.
  const std::vector<Case> cases = {
      {"scalar", encoded(I(7)), 10, 4, 1},
      {"map with an array", map_of_two, 10, 4, 7},
      {"one item too many", map_of_two, 6, 4, std::nullopt},
      {"indefinite array and text", Bytes{0x9f, 0x01, 0x7f, 0x61, 'a', 0xff, 0xff}, 10, 4, 4},
      {"nested past the bound", Bytes{0x81, 0x81, 0x81, 0x01}, 10, 2, std::nullopt},
      {"nested at the bound", Bytes{0x81, 0x81, 0x01}, 10, 2, 3},
      {"truncated string", Bytes{0x45, 'a', 'b'}, 10, 4, std::nullopt},
      {"array claiming 2^40 elements", Bytes{0x9b, 0, 0, 1, 0, 0, 0, 0, 0, 0x01}, 1000, 4, std::nullopt},
      {"map claiming 2^62 entries", Bytes{0xbb, 0x40, 0, 0, 0, 0, 0, 0, 0}, 1000, 4, std::nullopt},
      {"stray break", Bytes{0xff}, 10, 4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(count_cbor_items(c.bytes, c.max_items, c.max_depth), c.want) << c.name;
}

TEST(PeerFrameBounds, TheIdOfAReplyIsReadWithoutDecodingItsData) {
  EXPECT_EQ(peek_reply_id(encoded(M({{"data", B(Bytes(5000, 1))}, {"ack", I(9)}}))), 9u);
  EXPECT_EQ(peek_reply_id(encoded(M({{"err", I(3)}, {"data", M({})}}))), 3u);
  // Only "ack" and "err" name a reply here; a stream's "sig", a negative id and a frame that is
  // not a map all give no id.
  EXPECT_EQ(peek_reply_id(encoded(M({{"sig", I(3)}}))), std::nullopt);
  EXPECT_EQ(peek_reply_id(encoded(M({{"ack", I(-1)}}))), std::nullopt);
  EXPECT_EQ(peek_reply_id(encoded(A({T("ack"), I(1)}))), std::nullopt);
}

}  // namespace
}  // namespace velk::sdk
