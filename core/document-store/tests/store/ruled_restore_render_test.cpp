// A contact deletes its document with a long rendered history and restores
// it: the history renders again from the log. For a document without a
// rule that render goes out in pieces; a document whose type has a log rule
// (as an identity document) should hold no more at once, in memory or in
// rendered.db's write-ahead log, which keeps the size of the largest
// transaction it held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "heap_peak.h"
#include "old_edits.h"

namespace velk::document {
namespace ruled_restore_render {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

constexpr int kNotes = 120;

struct Held {
  std::int64_t heap = 0;
  std::uintmax_t wal = 0;
};

Held restore_of(const std::string& type) {
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
  Hash root;
  std::vector<SyncItem> history{testing::roster_genesis(type, &root)};
  for (int i = 0; i < kNotes; ++i) history.push_back(testing::noted(type, root, 2000 + 2 * i, i));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(d.store(), history, 10), ::testing::Each(Kind::Applied));
  const std::vector<SyncItem> deleted{roster_entry(type, root, 5000, testing::flag(false))};
  EXPECT_THAT(pull_from_contact(d.store(), deleted, 1), ::testing::Each(Kind::Applied));
  (void)d.on_disk();  // both write-ahead logs emptied
  const std::filesystem::path wal = d.files.dir.path() / "rendered.db-wal";
  const std::vector<SyncItem> restored{roster_entry(type, root, 5001, testing::flag(true))};
  Held held;
  {
    testing::HeapPeak counting;
    EXPECT_THAT(pull_from_contact(d.store(), restored, 1), ::testing::Each(Kind::Applied));
    held.heap = counting.above_start();
  }
  (void)::testing::internal::GetCapturedStderr();
  std::error_code ec;
  held.wal = std::filesystem::file_size(wal, ec);
  EXPECT_TRUE(d.files.lagging().empty());
  testing::expect_full_replay(d.files, {root});
  return held;
}

TEST(RuledRestoreRender, ARestoreOfARuledDocumentHoldsNoMoreThanWithoutTheRule) {
  const Held list = restore_of("list"), roster = restore_of("roster");
  const std::uintmax_t history = std::uintmax_t{kNotes} * testing::kNoteBytes;
  std::printf("restoring a document of %d notes of %zu bytes (%ju bytes of history): without a rule the heap peaked "
              "%jd bytes and rendered.db's write-ahead log reached %ju bytes; with the rule %jd and %ju\n",
              kNotes, testing::kNoteBytes, history, static_cast<std::intmax_t>(list.heap), list.wal,
              static_cast<std::intmax_t>(roster.heap), roster.wal);
  EXPECT_LT(roster.wal, list.wal + history / 4) << "the rule's restore wrote its whole history in one transaction";
  EXPECT_LT(roster.heap, list.heap + static_cast<std::int64_t>(history / 4)) << "the rule's restore held its history";
}

}  // namespace ruled_restore_render
}  // namespace velk::document
