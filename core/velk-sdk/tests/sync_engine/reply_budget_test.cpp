// A list answer cut to what one frame carries, only where the cursor value
// changes.
#include "velk/sdk/sync_engine/reply_budget.h"

#include <gtest/gtest.h>

#include "velk/cbor/codec.h"

namespace velk::sdk {
namespace {

// The cursor also fills the first hash byte, so entries with equal cursors share a hash, and it
// wraps at 256: 257 gives the same byte as 1.
sync::LogEntry entry_at(int64_t received_at, std::size_t data_bytes = 200) {
  sync::LogEntry e;
  e.hash = document::Hash(std::array<uint8_t, 32>{static_cast<uint8_t>(received_at)});
  e.data = document::Bytes(data_bytes, 0x61);
  e.time = received_at;
  e.received_at = received_at;
  return e;
}

// Takes only the count from items and reads the cursors from the source by index, so it relies on
// items being a prefix of from.
std::vector<int64_t> cursors_of(const cbor::Value& items, const std::vector<sync::LogEntry>& from) {
  std::vector<int64_t> out;
  for (std::size_t i = 0; i < items.as_array().size(); ++i) out.push_back(*from[i].received_at);
  return out;
}

// Measures element 0 rather than the list, which leaves the array header out. Cursors below 24
// take one byte in CBOR, so this size holds for every entry in the table below.
std::size_t one_entry_size() {
  auto bytes = cbor::encode(sync::encode_sync_items(std::vector<sync::LogEntry>{entry_at(1)}).as_array()[0]);
  return bytes.value().size();
}

TEST(ReplyBudget, CutsAtTheLastChangeOfCursorThatFits) {
  const std::size_t one = one_entry_size();
  struct Case {
    const char* name;
    std::vector<int64_t> cursors;
    std::size_t budget_entries;
    std::vector<int64_t> kept;
  };
  // With {1, 2, 2, 3} and room for two, the limit falls between the 2s, so the cut moves back to
  // after 1. {5, 5, 5, 6} has no earlier change to move back to, so all three 5s go.
  const Case cases[] = {
      {"all fit", {1, 2, 3}, 3, {1, 2, 3}},
      {"cut between groups", {1, 2, 3, 4}, 2, {1, 2}},
      {"a group is never split", {1, 2, 2, 3}, 2, {1}},
      {"a first group over the budget goes whole", {5, 5, 5, 6}, 2, {5, 5, 5}},
      {"nothing", {}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sync::LogEntry> entries;
    for (auto at : c.cursors) entries.push_back(entry_at(at));
    const cbor::Value items = encode_fitting_items(entries, one * c.budget_entries);
    ASSERT_TRUE(items.is_array());
    EXPECT_EQ(cursors_of(items, entries), c.kept);
  }
}

TEST(ReplyBudget, AReplyOfSmallNotesFitsOneLinkFrame) {
  std::vector<sync::LogEntry> entries;
  // 500 notes of 300 bytes hold 150000 bytes of data, so the default budget has to cut.
  for (int64_t at = 1; at <= 500; ++at) entries.push_back(entry_at(at, 300));
  const cbor::Value items = encode_fitting_items(entries);
  const auto reply = cbor::encode(cbor::Value::map({{cbor::Value::text("ack"), cbor::Value::integer(1 << 30)},
                                                    {cbor::Value::text("data"), items}}));
  ASSERT_TRUE(reply.ok());
  EXPECT_LE(reply.value().size(), 16000u);  // what one peer.send carries
  // Without a lower bound, an empty list would pass the size check.
  EXPECT_GT(items.as_array().size(), 30u);
}

}  // namespace
}  // namespace velk::sdk
