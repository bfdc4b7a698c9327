// The payer of a render in full that takes the place of a merge's pieces,
// where that render grows the files by far more than the pieces took back:
// a child whose one tag is renumbered by every edit, and an edit dated
// before them all that gives the tag a long text, which every later version
// of the tag then carries. Another contact's deletion of the parent comes in
// line between two pieces and cascades to the child; the render in full
// that follows puts back most of the merge's growth, and ends the merging
// contact's merge: it is that contact's, not the deleting one's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "old_edits.h"

namespace velk::document {
namespace cascade_payer_growth {

using testing::edit_time;
using testing::FarNode;
using testing::kAnn;
using testing::TwoDatabases;
using Kind = PulledEntryOutcome::Kind;

const Bytes kMerging(32, 0xd1), kDeleting(32, 0xd2);
constexpr int kEdits = 40;
constexpr std::size_t kTagText = 30000;

struct Family {
  FarNode far;
  TwoDatabases near;
  Hash parent, child;
  SyncItem old, deletion;

  Family() {
    const auto text = [](const char* t) { return cbor::Value::text(t); };
    const cbor::Value any = cbor::Value::map({{text("allow"), text("any")}});
    Document p = testing::note("parent", testing::tags({}), 900);
    p.set("write",
          cbor::Value::map({{text("$delete"), text("any")},
                            {text("*"), any},
                            {text("$child"), cbor::Value::map({{text("note"), cbor::Value::map({{text("$create"), text("any")},
                                                                                                {text("*"), any}})}})}}));
    testing::take_in_pages(near, std::vector<SyncItem>{far.genesis(std::move(p), &parent)}, 1);
    Document c = testing::note("child", testing::tags({"t"}), 1000);
    c.set("parent", testing::bytes_of(parent));
    (void)far.genesis(std::move(c), &child);
    for (int i = 0; i < kEdits; ++i) {
      EXPECT_TRUE(edit(*far.store, testing::by(child), testing::set_field("tags.0.n", cbor::Value::integer(i)), kAnn,
                       static_cast<std::uint64_t>(edit_time(i))));
    }
    auto log = far.log_of(child);
    std::sort(log.begin() + 1, log.end(), [](const SyncItem& a, const SyncItem& b) { return a.time < b.time; });
    testing::take_in_pages(near, log, 200);
    near.store->merges.in_turn = 0;
    near.store->merges.render_piece = 16;
    const auto old_time = static_cast<std::uint64_t>(edit_time(0) + 1);
    EXPECT_TRUE(edit(*far.store, testing::by(child),
                     testing::set_field("tags.0.text", cbor::Value::text(std::string(kTagText, 't'))), kAnn, old_time));
    EXPECT_TRUE(edit(*far.store, testing::by(parent), testing::flag(false), kAnn, 5000));
    for (const SyncItem& item : far.log_of(parent)) {
      if (item.time == 5000) deletion = item;
    }
    for (const SyncItem& item : far.log_of(child)) {
      if (item.time == static_cast<std::int64_t>(old_time)) old = item;
    }
  }
  std::vector<PulledEntryOutcome> pull(const SyncItem& item, const Bytes& peer) {
    return inject_pulled_entries(*near.store, kAnn, std::vector<SyncItem>{item}, false, nullptr,
                                 PulledFrom{peer, nullptr});
  }
  std::uint64_t charged(const Bytes& peer) { return near.db->contact_usage(peer).value().bytes; }
};

TEST(CascadePayer, TheGrowthOfTheRenderInFullThatEndsAMergeIsChargedToTheMergingContact) {
  std::uint64_t deletion_alone = 0, merge_alone = 0;
  {
    Family f;
    ASSERT_EQ(f.pull(f.old, kMerging), (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
    ASSERT_EQ(f.pull(f.deletion, kDeleting), (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
    deletion_alone = f.charged(kDeleting);
    merge_alone = f.charged(kMerging);
  }
  // The merge must grow the files far more than a few pages, or the payer
  // would not show.
  ASSERT_GE(merge_alone, std::uint64_t{kEdits / 2} * kTagText);
  Family f;
  std::promise<void> in_line;
  std::once_flag told;
  f.near.store->commit_order->on_wait = [&] { std::call_once(told, [&] { in_line.set_value(); }); };
  int renders = 0;
  std::future<std::vector<PulledEntryOutcome>> deleting;
  f.near.store->commit_order->before_render = [&] {
    if (++renders != 2) return;
    deleting = std::async(std::launch::async, [&] { return f.pull(f.deletion, kDeleting); });
    ASSERT_EQ(in_line.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  };
  ASSERT_EQ(f.pull(f.old, kMerging), (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
  ASSERT_EQ(deleting.get(), (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
  EXPECT_EQ(renders, 3) << "the root was not rendered in full in place of its pieces";
  const std::uint64_t merging = f.charged(kMerging), deleted = f.charged(kDeleting);
  std::printf("charged: the merging contact %ju (%ju gone out before the deletion), the deleting one %ju (%ju with no "
              "merge under way)\n",
              static_cast<std::uintmax_t>(merging), static_cast<std::uintmax_t>(merge_alone),
              static_cast<std::uintmax_t>(deleted), static_cast<std::uintmax_t>(deletion_alone));
  EXPECT_LE(deleted, deletion_alone + 16 * 1024) << "the deleting contact paid for the other's merge";
  EXPECT_GE(2 * merging, merge_alone) << "the render that ended the merge was not charged to its contact";
}

}  // namespace cascade_payer_growth
}  // namespace velk::document
