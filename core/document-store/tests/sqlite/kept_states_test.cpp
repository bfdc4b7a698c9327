// A root's log (or where its entries stand) read from a place in merge
// order, and the states kept along it: times compare unsigned (2^63 and up
// are stored negative and come last), and a change of the log drops exactly
// the kept states it makes stale.
#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

LogEntry edit_at(std::uint8_t hash, std::optional<std::uint8_t> prev, std::uint8_t root, std::int64_t time) {
  LogEntry e;
  e.hash = hash_of(hash);
  if (prev) e.prev = hash_of(*prev);
  e.root = hash_of(root);
  e.time = time;
  e.received_at = 1;
  e.cbor = Bytes{0xa1, 0x61, 0x61, hash};
  return e;
}

using Order = std::vector<std::uint8_t>;

Order merge_order_of(const PersistenceResult<std::vector<LogEntry>>& r) {
  Order out;
  EXPECT_TRUE(r) << error_text(r);
  if (r) for (const LogEntry& e : *r) out.push_back(e.hash.bytes()[0]);
  return out;
}

std::optional<LogPlace> at(std::int64_t time, std::uint8_t hash) { return LogPlace{time, hash_of(hash)}; }

class KeptStatesTest : public DsTest {
 protected:
  // Root 1: the genesis at 10, then edits whose merge order is
  // 3@5, 2@10, 4@20, 6@20, 7@(2^64-3), 5@(2^64-1).
  void log_with_late_times() {
    for (const LogEntry& e : {edit_at(1, std::nullopt, 1, 10), edit_at(2, 1, 1, 10), edit_at(3, 1, 1, 5), edit_at(4, 2, 1, 20),
                              edit_at(5, 4, 1, -1), edit_at(6, 2, 1, 20), edit_at(7, 4, 1, -3), edit_at(9, std::nullopt, 9, 1)}) {
      ASSERT_TRUE(store().append_log(e));
    }
  }
  void keep(std::uint8_t hash, std::int64_t time, std::uint8_t root = 1) {
    ASSERT_TRUE(store().keep_state(KeptState{hash_of(root), hash_of(hash), time,
                                             doc({{"n", integer(hash)}}), false}));
  }
  // The entry hash of the last state kept before `time`; 0 for none.
  std::uint8_t before(std::int64_t time, std::uint8_t root = 1) {
    auto kept = store().kept_state_before(hash_of(root), time);
    EXPECT_TRUE(kept) << error_text(kept);
    return kept && kept->has_value() ? (*kept)->hash.bytes()[0] : 0;
  }
};

TEST_P(KeptStatesTest, TheLogAfterAPlaceInMergeOrder) {
  log_with_late_times();
  const Hash root = hash_of(1);
  const struct {
    std::optional<LogPlace> after;
    std::size_t limit;
    Order want;
  } cases[] = {
      {std::nullopt, 100, {3, 2, 4, 6, 7, 5}},
      {std::nullopt, 2, {3, 2}},
      {at(10, 2), 100, {4, 6, 7, 5}},
      {at(10, 2), 3, {4, 6, 7}},  // across the late times
      {at(20, 4), 100, {6, 7, 5}},
      {at(20, 6), 100, {7, 5}},
      {at(-3, 7), 100, {5}},
      {at(-1, 5), 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after ? std::to_string(c.after->time) + "/" + std::to_string(c.after->hash.bytes()[0]) : "start");
    const auto entries = store().log_after(root, c.after, c.limit);
    EXPECT_EQ(merge_order_of(entries), c.want);
    auto places = store().log_places_after(root, c.after, c.limit);
    ASSERT_TRUE(places) << error_text(places);
    ASSERT_EQ(places->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size() && entries; ++i) {
      EXPECT_EQ((*places)[i].time, (*entries)[i].time);
      EXPECT_EQ((*places)[i].hash, (*entries)[i].hash);
    }
    auto counted = store().count_log_after(root, c.after, c.limit);
    ASSERT_TRUE(counted) << error_text(counted);
    EXPECT_EQ(counted->entries, c.want.size());
    EXPECT_TRUE(counted->late);
  }
  auto plain = store().count_log_after(hash_of(9), std::nullopt, 100);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->entries, 0u);
  EXPECT_FALSE(plain->late);
}

TEST_P(KeptStatesTest, TheLastStateKeptBeforeATime) {
  log_with_late_times();
  keep(3, 5);
  keep(4, 20);
  keep(6, 20);
  keep(7, -3);
  keep(4, 20, 9);  // another root's
  EXPECT_EQ(before(5), 0);
  EXPECT_EQ(before(6), 3);
  EXPECT_EQ(before(20), 3);
  EXPECT_EQ(before(21), 6);
  EXPECT_EQ(before(-3), 6);
  EXPECT_EQ(before(-1), 7);
  EXPECT_EQ(before(21, 8), 0);

  // A state comes back as kept: its entries in their order, its values
  // exact, its deletion.
  cbor::Map unsorted;
  unsorted.emplace_back(text("z"), cbor::Value::floating(0.1));
  unsorted.emplace_back(text("a"), bytes({1, 2}));
  const KeptState kept{hash_of(1), hash_of(2), 10, Document::from_value(cbor::Value::map(std::move(unsorted))).value(), true};
  ASSERT_TRUE(store().keep_state(kept));
  auto back = store().kept_state_before(hash_of(1), 11);
  ASSERT_TRUE(back && back->has_value()) << error_text(back);
  EXPECT_EQ(**back, kept);
}

// An entry appended drops the kept states at or after it, and only those;
// an entry known already, or a genesis, drops none; a removed log takes
// its root's kept states along.
TEST_P(KeptStatesTest, ChangesOfTheLogDropTheStatesTheyMakeStale) {
  log_with_late_times();
  const auto keep_all = [&] {
    keep(3, 5);
    keep(4, 20);
    keep(6, 20);
    keep(7, -3);
  };
  const auto kept_count = [&] { return scalar("SELECT count(*) FROM _ds_kept_states WHERE root = " + blob_literal(32, 1)); };
  keep_all();
  keep(4, 20, 9);
  ASSERT_TRUE(store().append_log(edit_at(8, 4, 1, 20)));  // at 20, after 4 and 6: the late state goes
  EXPECT_EQ(kept_count(), 3);
  EXPECT_EQ(before(-1), 6);
  ASSERT_TRUE(store().append_log(edit_at(0x0a, 3, 1, 10)));  // at 10, after 2@10
  EXPECT_EQ(kept_count(), 1);
  EXPECT_EQ(before(-1), 3);

  keep_all();
  ASSERT_TRUE(store().append_log(edit_at(2, 1, 1, 10)));  // known: nothing changes
  ASSERT_TRUE(store().append_log(edit_at(1, std::nullopt, 1, 10)));
  EXPECT_EQ(kept_count(), 4);
  ASSERT_TRUE(store().append_log(edit_at(0x0b, 7, 1, -2)));  // past 7@(2^64-3)
  EXPECT_EQ(kept_count(), 4);
  ASSERT_TRUE(store().append_log(edit_at(0x0c, 3, 1, 5)));  // at 5, after 3
  EXPECT_EQ(kept_count(), 1);

  ASSERT_TRUE(store().delete_log(hash_of(1)));
  EXPECT_EQ(kept_count(), 0);
  EXPECT_EQ(before(21, 9), 4);
}

INSTANTIATE_TEST_SUITE_P(Files, KeptStatesTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
