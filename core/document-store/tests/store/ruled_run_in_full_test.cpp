// A run of a contact's entries that leaves its ruled document deleted, or
// ends on a restore that is not the log's last, writes the root as its
// whole log gives it and renders its long history again in full: in
// pieces, each in a transaction of its own, so that rendered.db's
// write-ahead log (which keeps the size of the largest transaction it held)
// stays far below the history. The root ends as a replay of its whole log
// gives it, and what the render grows is charged to the contact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "whole_replay.h"

namespace velk::document {
namespace ruled_run_in_full {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

const std::string kType = "roster";
constexpr int kNotes = 120;

SyncItem titled_as(const Hash& root, std::int64_t time, const char* title) {
  return roster_entry(kType, root, time, testing::set_field("title", cbor::Value::text(title)));
}

TEST(RuledRunInFull, ARunEndingDeletedOrOnARestoreRendersTheHistoryInPieces) {
  const struct Case {
    const char* name;
    // Taken before the run, one a reply.
    std::function<std::vector<SyncItem>(const Hash& root)> before;
    // The run's entries, in one reply.
    std::function<std::vector<SyncItem>(const Hash& root)> run;
  } cases[] = {
      {"a restore dated before an edit in the trash",
       [](const Hash& root) {
         return std::vector<SyncItem>{roster_entry(kType, root, 5000, testing::flag(false)),
                                      titled_as(root, 5500, "in the trash")};
       },
       [](const Hash& root) { return std::vector<SyncItem>{roster_entry(kType, root, 5200, testing::flag(true))}; }},
      {"a deletion dated amid the notes, then a note",
       [](const Hash&) { return std::vector<SyncItem>{}; },
       [](const Hash& root) {
         return std::vector<SyncItem>{roster_entry(kType, root, 2101, testing::flag(false)),
                                      testing::noted(kType, root, 9000, 7)};
       }},
  };
  const std::uintmax_t history = std::uintmax_t{kNotes} * testing::kNoteBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> notes{testing::roster_genesis(kType, &root)};
    for (int i = 0; i < kNotes; ++i) notes.push_back(testing::noted(kType, root, 2000 + 2 * i, i));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), notes, 10), ::testing::Each(Kind::Applied));
    ASSERT_THAT(pull_from_contact(d.store(), c.before(root), 1), ::testing::Each(Kind::Applied));
    d.store().intake_slice = std::chrono::hours(1);
    d.store().merges.in_turn = 8;
    d.store().merges.piece_bytes = 256 << 10;
    int runs = 0;
    d.store().merges.beside_turn = [&](const Hash&) { ++runs; };
    (void)d.on_disk();  // both write-ahead logs emptied
    {
      // Emptied after every transaction of more than a few pages: its size
      // is then about the largest transaction's.
      auto guard = d.files.rendered.connection->lock();
      ASSERT_EQ(sqlite3_exec(guard.db(), "PRAGMA wal_autocheckpoint = 16", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const std::uint64_t before = d.in_use(), charged_before = d.charged();
    const auto entries = c.run(root);
    EXPECT_THAT(pull_from_contact(d.store(), entries, entries.size()), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    std::error_code ec;
    const std::uintmax_t wal = std::filesystem::file_size(d.files.dir.path() / "rendered.db-wal", ec);
    const std::int64_t grew = static_cast<std::int64_t>(d.in_use()) - static_cast<std::int64_t>(before);
    const std::int64_t charged = static_cast<std::int64_t>(d.charged()) - static_cast<std::int64_t>(charged_before);
    std::printf("%s, over %ju bytes of history: rendered.db's write-ahead log reached %ju bytes; both files grew %jd "
                "bytes, the contact was charged %jd\n",
                c.name, history, wal, static_cast<std::intmax_t>(grew), static_cast<std::intmax_t>(charged));
    EXPECT_GE(runs, 1) << "not taken in a run";
    EXPECT_LT(wal, history / 6) << "the history rendered in one transaction";
    EXPECT_TRUE(d.files.lagging().empty());
    EXPECT_GE(charged + (512 << 10), grew) << "grown and not charged";
    EXPECT_LE(charged, std::max<std::int64_t>(grew, 0) + (512 << 10)) << "charged more than grown";
    testing::expect_whole_replay(d.files, root);
  }
}

}  // namespace ruled_run_in_full
}  // namespace velk::document
