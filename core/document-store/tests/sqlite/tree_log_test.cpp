// A pull's page of a tree's log, read from what the members span of the
// log, gives what the plain reading (every member's log) gives, for every
// cursor, limit and type; and a write to ds.db is seen by the next page.
#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

using TreeLogTest = DsTest;

std::vector<std::int64_t> receipts(const PersistenceResult<std::vector<LogEntry>>& page) {
  std::vector<std::int64_t> out;
  EXPECT_TRUE(page) << error_text(page);
  if (page) for (const LogEntry& e : *page) out.push_back(e.received_at);
  return out;
}

TEST_P(TreeLogTest, APageIsTheSameAsThePlainReadingOfEveryMember) {
  // Root 1, its children 2 (a note) and 3 (a task, trashed), 4 below 3;
  // 9 outside. Their entries interleave: 2 and 4 edited late, 1 early.
  const auto with_parent = [](const char* type, std::optional<std::uint8_t> parent) {
    Document d = doc({{"_type", text(type)}});
    if (parent) d.set("parent", bytes(Bytes(32, *parent)));
    return d;
  };
  ASSERT_TRUE(store().put_document(hash_of(1), {with_parent("note", std::nullopt), {}, std::nullopt}));
  ASSERT_TRUE(store().put_document(hash_of(2), {with_parent("note", 1), {}, std::nullopt}));
  TrashEntry gone{hash_of(3), with_parent("task", 1), {}, std::nullopt, "task", {}, 5, hash_of(50)};
  ASSERT_TRUE(store().put_trash(gone));
  ASSERT_TRUE(store().put_document(hash_of(4), {with_parent("note", 3), {}, std::nullopt}));
  ASSERT_TRUE(store().put_document(hash_of(9), {with_parent("note", std::nullopt), {}, std::nullopt}));
  std::uint8_t n = 100;
  const auto entry = [&](std::uint8_t root, const char* type) {
    LogEntry e{hash_of(n++), std::nullopt, hash_of(root), std::string(type), 1, 0, Bytes{n}, std::nullopt};
    ASSERT_TRUE(store().append_log(e));
  };
  for (std::uint8_t root : {1, 2, 3, 9, 1, 4, 9, 3, 2, 4, 2}) entry(root, root == 3 ? "task" : "note");

  const auto all = receipts(store().log_received_after(0));
  std::vector<std::int64_t> cursors{0};
  for (std::int64_t r : all) cursors.push_back(r);
  for (const std::optional<std::string>& type : {std::optional<std::string>{}, std::optional<std::string>("note"),
                                                 std::optional<std::string>("task"), std::optional<std::string>("x")}) {
    for (std::int64_t since : cursors) {
      for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{100}}) {
        SCOPED_TRACE(type.value_or("any") + " since " + std::to_string(since) + " limit " + std::to_string(limit));
        EXPECT_EQ(receipts(store().tree_log_page(hash_of(1), since, type, limit)),
                  receipts(store().PersistenceBackend::tree_log_page(hash_of(1), since, type, limit)));
      }
    }
  }
  // A new entry, and a new member, are in the next page.
  entry(4, "note");
  ASSERT_TRUE(store().put_document(hash_of(5), {with_parent("note", 2), {}, std::nullopt}));
  entry(5, "note");
  const auto head = all.back();
  EXPECT_EQ(receipts(store().tree_log_page(hash_of(1), head, std::nullopt, 100)).size(), 2u);
  EXPECT_EQ(receipts(store().tree_log_page(hash_of(1), head, std::nullopt, 100)),
            receipts(store().PersistenceBackend::tree_log_page(hash_of(1), head, std::nullopt, 100)));
}

// Pages read while another thread adds members and entries: none is ever
// kept stale, so the page read once the writer is done has everything.
TEST_P(TreeLogTest, PagesReadDuringWritesAreNotKeptStale) {
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"_type", text("note")}}), {}, std::nullopt}));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)store().tree_log_page(hash_of(1), 0, std::nullopt, 1000);
  });
  for (std::uint8_t n = 2; n < 60; ++n) {
    Document d = doc({{"_type", text("note")}, {"parent", bytes(Bytes(32, 1))}});
    ASSERT_TRUE(store().put_document(hash_of(n), {d, {}, std::nullopt}));
    ASSERT_TRUE(store().append_log(LogEntry{hash_of(static_cast<std::uint8_t>(n + 100)), std::nullopt, hash_of(n),
                                            std::string("note"), 1, 1, Bytes{n}, std::nullopt}));
  }
  done = true;
  reader.join();
  EXPECT_EQ(receipts(store().PersistenceBackend::tree_log_page(hash_of(1), 0, std::nullopt, 1000)).size(), 58u);
  EXPECT_EQ(receipts(store().tree_log_page(hash_of(1), 0, std::nullopt, 1000)).size(), 58u);
}

INSTANTIATE_TEST_SUITE_P(Files, TreeLogTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
