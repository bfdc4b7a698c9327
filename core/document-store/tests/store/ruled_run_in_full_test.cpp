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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "velk/document/store_ops/render_handover.h"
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

struct ProcessDied {};

// A piece of such a render that fails has the root rendered in full at
// once; when that fails too, the root stays marked and the next entry
// renders it in full. A process that dies between the commit and the first
// piece, or between two pieces, leaves the root marked, rendered in full at
// the next start. So also for a history of titles, which renders no rows of
// its own: its render in full is one piece, read beside the turn and
// rendered with the commit.
TEST(RuledRunInFull, AFailedPieceOrACrashAmidThePiecesIsMendedInFull) {
  const struct Case {
    const char* name;
    int render;  // the render at which it happens, 1 with the commit
    int failures;  // renders failing from then on; none: the process dies
    bool titles = false;  // the history sets titles, not notes
  } cases[] = {
      {"the second piece fails", 2, 1},
      {"the second piece and the render in full after it fail", 2, 2},
      {"a crash between the commit and its render", 1, 0},
      {"a crash between two pieces", 2, 0},
      {"the one piece of titles fails", 1, 1, true},
      {"the one piece of titles and the render in full after it fail", 1, 2, true},
      {"a crash between the commit and the one piece of titles", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(kType, &root)};
    for (int i = 0; i < 40; ++i) {
      history.push_back(c.titles ? testing::titled(kType, root, 2000 + 2 * i, i)
                                 : testing::noted(kType, root, 2000 + 2 * i, i));
    }
    history.push_back(roster_entry(kType, root, 5000, testing::flag(false)));
    history.push_back(titled_as(root, 5500, "in the trash"));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(*files.store, history, 10), ::testing::Each(Kind::Applied));
    files.store->merges.in_turn = 8;
    files.store->merges.piece_bytes = 256 << 10;
    const std::vector<SyncItem> restored{roster_entry(kType, root, 5200, testing::flag(true))};
    int renders = 0;  // since the restore committed
    files.store->commit_order->before_render = [&] {
      if (!files.db->get_log_entry(restored.front().hash).value()) return;
      if (++renders != c.render) return;
      if (c.failures == 0) throw ProcessDied{};
      files.renderer->failures = c.failures;
    };
    if (c.failures == 0) {
      EXPECT_THROW(pull_from_contact(*files.store, restored, 1), ProcessDied);
      ASSERT_TRUE(files.db->get_document(root).value()) << "the restore did not commit";
      EXPECT_THAT(files.db->render_stale_roots().value(), ::testing::Contains(root));
      files.reopen();
      ASSERT_TRUE(files.store);
      files.store->verifier = std::make_shared<testing::FakeVerifier>();
      testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
      render_stale_roots(*files.store);
      EXPECT_TRUE(files.db->render_stale_roots().value().empty());
    } else {
      EXPECT_THAT(pull_from_contact(*files.store, restored, 1), ::testing::Each(Kind::Applied));
      EXPECT_GE(renders, c.render) << "not rendered in pieces";
      files.store->commit_order->before_render = nullptr;
      if (c.failures > 1) {
        EXPECT_EQ(files.lagging(), std::set<Hash>{root});
        EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{titled_as(root, 7000, "after")}, 1),
                    ::testing::Each(Kind::Applied));
      }
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_whole_replay(files, root);
  }
}

}  // namespace ruled_run_in_full
}  // namespace velk::document
