// A long merge of one contact's entry renders in pieces; another contact's
// deletion of the root's parent, coming in line between two pieces,
// cascades to the root, which then renders in full in place of the pieces
// left. That render finishes the first contact's merge: it is charged to
// that contact, net of what the pieces took back, and the deleting contact
// is charged what its deletion costs with no merge under way.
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
namespace cascade_payer {

using testing::edit_time;
using testing::FarNode;
using testing::kAnn;
using testing::TwoDatabases;
using Kind = PulledEntryOutcome::Kind;

const Bytes kMerging(32, 0xd1), kDeleting(32, 0xd2);
constexpr int kEdits = 24;
constexpr std::size_t kTagText = 30000;

// A parent note anyone may delete and make notes under, and a child whose
// every edit adds a tag of kTagText bytes, both this node's own; an edit of
// the child dated just after its first that sets a title as long, and the
// parent's deletion, both made far away.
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
    Document c = testing::note("child", testing::tags({}), 1000);
    c.set("parent", testing::bytes_of(parent));
    (void)far.genesis(std::move(c), &child);
    for (int i = 0; i < kEdits; ++i) {
      const cbor::Value tag = cbor::Value::map({{text("id"), cbor::Value::text("e" + std::to_string(i))},
                                                {text("text"), cbor::Value::text(std::string(kTagText, 'a' + i % 26))}});
      EXPECT_TRUE(edit(*far.store, testing::by(child), testing::set_field("tags", cbor::Value::array({tag})), kAnn,
                       static_cast<std::uint64_t>(edit_time(i))));
    }
    auto log = far.log_of(child);
    std::sort(log.begin() + 1, log.end(), [](const SyncItem& a, const SyncItem& b) { return a.time < b.time; });
    testing::take_in_pages(near, log, 200);
    near.store->merges.in_turn = 0;
    // A few edits' rows to a piece: the render in full puts back what
    // the pieces took back and had not put back yet.
    near.store->merges.render_piece = 16;
    // The old edit sets a title of kTagText bytes, which every later row of
    // the child then holds: what its merge grows the files by, net.
    const auto old_time = static_cast<std::uint64_t>(edit_time(0) + 1);
    EXPECT_TRUE(edit(*far.store, testing::by(child), testing::set_field("title", cbor::Value::text(std::string(kTagText, 't'))),
                     kAnn, old_time));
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

TEST(CascadePayer, ARenderInFullThatEndsAContactsPiecesIsChargedToIt) {
  // Control: the merge has gone out in full before the deletion comes.
  std::uint64_t deletion_alone = 0, merge_alone = 0;
  {
    Family f;
    ASSERT_EQ(f.pull(f.old, kMerging), (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
    ASSERT_EQ(f.pull(f.deletion, kDeleting), (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
    deletion_alone = f.charged(kDeleting);
    merge_alone = f.charged(kMerging);
  }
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
  // A few pages: the charges' own rows.
  EXPECT_LE(deleted, deletion_alone + 16 * 1024) << "the deleting contact paid for the other's merge";
  // The render in full ended the merge: its contact is charged what the
  // merge grew the files by, about as when it went out before the deletion
  // (the render of the deleted child holds less than the live one's).
  EXPECT_GE(2 * merging, merge_alone) << "the render that ended the merge was not charged to its contact";
}

}  // namespace cascade_payer
}  // namespace velk::document
