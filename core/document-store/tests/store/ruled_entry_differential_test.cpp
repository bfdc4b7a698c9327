// A contact's entries of a document whose type has a log rule end with the
// rows a replay of the whole log gives, whether each was taken as the log's
// last (rendering only what it changes) or by a replay in full: in order,
// out of order, a removal that passes over earlier entries, a deletion and
// its restore. ds.db and an encrypted rendered.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "old_edits.h"

namespace velk::document {
namespace ruled_entry_differential {

using testing::noted;
using testing::pull_from_contact;
using testing::roster_entry;
using testing::titled;
using Kind = PulledEntryOutcome::Kind;

const std::string kType = "roster";

struct Device {
  testing::TwoDatabases files;
  std::shared_ptr<testing::RevocableLog> rule = std::make_shared<testing::RevocableLog>();
  Device() {
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    testing::register_rosters(*files.store, rule);
  }
};

// The entries after the genesis, in the order they arrive.
using Sequence = std::function<std::vector<SyncItem>(const Hash& root)>;

struct Case {
  const char* name;
  Sequence entries;
  bool each_last;  // each entry sorts after those before it: none needs the whole log
};

std::vector<SyncItem> in_order(const Hash& root) {
  return {noted(kType, root, 2000, 0), titled(kType, root, 2001, 1), noted(kType, root, 2002, 1),
          titled(kType, root, 2003, 3), noted(kType, root, 2004, 2)};
}

std::vector<SyncItem> out_of_order(const Hash& root) {
  return {noted(kType, root, 2000, 0), noted(kType, root, 2005, 1), titled(kType, root, 2003, 3),
          noted(kType, root, 2001, 4), titled(kType, root, 2006, 5), noted(kType, root, 2007, 6)};
}

// A removal dated after what it passes over, then an entry after it.
std::vector<SyncItem> a_removal(const Hash& root) {
  const SyncItem passed = noted(kType, root, 2001, 1);
  return {noted(kType, root, 2000, 0), passed, titled(kType, root, 2002, 2),
          roster_entry(kType, root, 2003, testing::set_field("title", cbor::Value::text("rm")), {passed.hash}),
          noted(kType, root, 2004, 3), titled(kType, root, 2005, 4)};
}

// A removal arriving after the entries dated after it.
std::vector<SyncItem> a_late_removal(const Hash& root) {
  const SyncItem passed = noted(kType, root, 2001, 1);
  return {noted(kType, root, 2000, 0), passed, noted(kType, root, 2004, 3),
          roster_entry(kType, root, 2003, testing::set_field("title", cbor::Value::text("rm")), {passed.hash}),
          titled(kType, root, 2005, 4)};
}

std::vector<SyncItem> deleted_and_restored(const Hash& root) {
  const SyncItem deletion = roster_entry(kType, root, 2002, testing::flag(false));
  return {noted(kType, root, 2000, 0), titled(kType, root, 2001, 1), deletion,
          roster_entry(kType, root, 2003, testing::flag(true), {}, deletion.hash), noted(kType, root, 2004, 2),
          titled(kType, root, 2005, 3)};
}

TEST(RuledEntryDifferential, EverySequenceEndsWithTheRowsAWholeReplayGives) {
  const Case cases[] = {
      {"in order", in_order, true},
      {"out of order", out_of_order, false},
      {"a removal", a_removal, false},
      {"a removal arriving late", a_late_removal, false},
      {"a deletion and its restore", deleted_and_restored, false},
  };
  for (const Case& c : cases) {
    for (const std::size_t page : {std::size_t{1}, std::size_t{50}}) {
      SCOPED_TRACE(std::string(c.name) + (page == 1 ? ", one entry a reply" : ", in one reply"));
      Device d;
      Hash root;
      const SyncItem genesis = testing::roster_genesis(kType, &root);
      ASSERT_THAT(pull_from_contact(*d.files.store, std::vector<SyncItem>{genesis}, 1),
                  ::testing::Each(Kind::Applied));
      const int judged = d.rule->whole_logs;
      EXPECT_THAT(pull_from_contact(*d.files.store, c.entries(root), page), ::testing::Each(Kind::Applied));
      if (c.each_last) {
        EXPECT_EQ(d.rule->whole_logs - judged, 0);
      }
      EXPECT_TRUE(d.files.lagging().empty());
      testing::expect_full_replay(d.files, {root});
    }
  }
}

// A render of an entry taken as the log's last that fails, and the render
// in full after it, leave the root marked with its rows as they were; the
// next entry renders it in full.
TEST(RuledEntryDifferential, AFailedRenderOfALastEntryIsMendedInFull) {
  Device d;
  Hash root;
  std::vector<SyncItem> entries{testing::roster_genesis(kType, &root), noted(kType, root, 2000, 0)};
  ASSERT_THAT(pull_from_contact(*d.files.store, entries, 1), ::testing::Each(Kind::Applied));
  const auto before = d.files.dump();
  d.files.renderer->failures = 2;  // the render, and the render in full after it
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(*d.files.store, std::vector<SyncItem>{noted(kType, root, 2001, 1)}, 1),
              ::testing::Each(Kind::Applied));
  EXPECT_EQ(d.files.lagging(), std::set<Hash>{root});
  EXPECT_TRUE(d.files.dump() == before) << "a failed render left rows half-written";
  EXPECT_THAT(pull_from_contact(*d.files.store, std::vector<SyncItem>{titled(kType, root, 2002, 2)}, 1),
              ::testing::Each(Kind::Applied));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  testing::expect_full_replay(d.files, {root});
}

}  // namespace ruled_entry_differential
}  // namespace velk::document
