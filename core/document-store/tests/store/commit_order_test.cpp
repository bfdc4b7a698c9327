// Renders reach rendered.db in the order their changes committed in ds.db,
// across roots: a change to a child whose render is late must not undo the
// deletion of its parent that committed after it, whether either change is
// made here or pulled from a peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document {
namespace {

using testing::by;
using testing::FarNode;
using testing::flag;
using testing::kAnn;
using testing::note;
using testing::set_field;
using testing::tags;
using testing::TwoDatabases;

cbor::Value label(const char* t) { return cbor::Value::text(t); }

// Anyone may delete the parent, make notes under it and change them.
cbor::Value open_rules() {
  const cbor::Value any = cbor::Value::map({{label("allow"), label("any")}});
  return cbor::Value::map(
      {{label("$delete"), label("any")},
       {label("$child"),
        cbor::Value::map({{label("note"), cbor::Value::map({{label("$create"), label("any")}, {label("*"), any}})}})}});
}

// A parent note and a tagged child under it, made on the far node and
// pulled here.
struct Family {
  TwoDatabases near;
  FarNode far;
  Hash parent, child;

  void SetUp() {
    ASSERT_TRUE(near.store && far.store);
    Document p = note("parent", tags({"p1"}), 1000);
    p.set("write", open_rules());
    Document c = note("child", tags({"c0"}), 1001);
    c.set("parent", testing::bytes_of(far_parent(std::move(p))));
    const std::vector<SyncItem> pulled = {far.log_of(parent).front(), far.genesis(std::move(c), &child)};
    for (const auto& outcome : inject_pulled_entries(*near.store, kAnn, pulled, false)) {
      ASSERT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
    }
  }

 private:
  Hash far_parent(Document p) {
    (void)far.genesis(std::move(p), &parent);
    return parent;
  }
};

// Every live note of ds.db has its row with its title, and no other note
// has one; the active temporal rows are the tags of the live notes. After
// restores they may be fewer: a restore renders the row alone, so the tags
// of a restored note stay archived until an edit adds them again.
enum class Tags { Exact, AfterRestores };

void expect_rendered_as_stored(const TwoDatabases& near, Tags rule = Tags::Exact) {
  std::set<std::string> rows, active;
  const auto live = near.db->find_documents({});
  ASSERT_TRUE(live);
  for (const auto& [root, stored] : live.value()) {
    if (stored.doc.doc_type() != "note") continue;
    rows.insert(root.hex() + " " + stored.doc.get("title")->as_text());
    for (const auto& tag : stored.doc.get("tags")->as_array()) {
      active.insert(root.hex() + " " + tag.find("id")->as_text());
    }
  }
  const auto rendered = near.rendered_rows(
      "SELECT lower(hex(hash)) || ' ' || json_extract(content, '$.title') FROM note");
  const auto tags_rendered = near.rendered_rows(
      "SELECT lower(hex(doc_hash)) || ' ' || json_extract(row, '$.id') FROM note_tags WHERE removed_at IS NULL");
  EXPECT_EQ(std::set<std::string>(rendered.begin(), rendered.end()), rows);
  const std::set<std::string> tagged(tags_rendered.begin(), tags_rendered.end());
  if (rule == Tags::Exact) {
    EXPECT_EQ(tagged, active);
  } else {
    EXPECT_TRUE(std::includes(active.begin(), active.end(), tagged.begin(), tagged.end()))
        << ::testing::PrintToString(tagged) << " not within " << ::testing::PrintToString(active);
  }
}

struct Race {
  const char* name;
  // Changes the child; its render is held until `b` is done or waits.
  std::function<void(Family&)> a;
  // Deletes the parent, its cascade taking the child into the trash.
  std::function<void(Family&)> b;
};

TEST(CommitOrder, AChildsLateRenderDoesNotUndoItsParentsLaterDeletion) {
  const auto edit_child_here = [](Family& f) {
    EXPECT_TRUE(edit(*f.near.store, by(f.child), set_field("tags", tags({"c0", "c1"})), kAnn, 2000));
  };
  const auto delete_parent_here = [](Family& f) {
    EXPECT_TRUE(edit(*f.near.store, by(f.parent), flag(false), kAnn, 3000));
  };
  const std::vector<Race> races = {
      {"local edit of the child, local deletion of the parent", edit_child_here, delete_parent_here},
      {"local edit of the child, pulled deletion of the parent", edit_child_here,
       [](Family& f) {
         ASSERT_TRUE(edit(*f.far.store, by(f.parent), flag(false), kAnn, 3000));
         const std::vector<SyncItem> tombstone = {f.far.log_of(f.parent).back()};
         EXPECT_EQ(inject_pulled_entries(*f.near.store, kAnn, tombstone, false).front().kind,
                   PulledEntryOutcome::Kind::Applied);
       }},
      {"pulled edit of the child, local deletion of the parent",
       [](Family& f) {
         ASSERT_TRUE(edit(*f.far.store, by(f.child), set_field("tags", tags({"c0", "c1"})), kAnn, 2000));
         const std::vector<SyncItem> edited = {f.far.log_of(f.child).back()};
         EXPECT_EQ(inject_pulled_entries(*f.near.store, kAnn, edited, false).front().kind,
                   PulledEntryOutcome::Kind::Applied);
       },
       delete_parent_here},
  };
  // With failures 2, A's render fails and so does the render in full tried
  // at once: the child is stale when B's turn comes.
  for (const int failures : {0, 2})
  for (const Race& race : races) {
    SCOPED_TRACE(std::string(race.name) + ", A's render failing " + std::to_string(failures) + " times");
    Family f;
    ASSERT_NO_FATAL_FAILURE(f.SetUp());
    expect_rendered_as_stored(f.near);

    std::promise<void> waits;
    std::atomic<bool> told{false};
    f.near.store->commit_order->on_wait = [&] {
      if (f.near.renderer->holding() && !told.exchange(true)) waits.set_value();
    };
    f.near.renderer->hold(f.child);
    f.near.renderer->failures = failures;
    std::thread a([&] { race.a(f); });
    EXPECT_TRUE(f.near.renderer->wait_held());
    auto b = std::async(std::launch::async, [&] { race.b(f); });
    // A's turn lasts until its render is done: B waits for it, and is not
    // done before A's render is let go.
    auto b_waits = waits.get_future();
    EXPECT_EQ(b_waits.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "B did not wait for A's turn";
    EXPECT_NE(b.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    f.near.renderer->release();
    a.join();
    b.get();

    EXPECT_TRUE(f.near.db->get_trash(f.child).value());
    expect_rendered_as_stored(f.near);
    EXPECT_TRUE(f.near.lagging().empty());
  }
}

// Writers of parents and children at once, with every fifth render
// failing (the render in full tried at once included): whatever the
// interleaving, each root is rendered as ds.db holds it or is marked stale,
// and the stale ones come right with their render in full.
TEST(CommitOrder, ConcurrentWritersWithFailingRendersEndAsDsDbHoldsThem) {
  TwoDatabases near;
  ASSERT_TRUE(near.store);
  std::vector<Hash> roots;
  for (int p = 0; p < 2; ++p) {
    const Hash parent = add(*near.store, "note", note("parent", tags({"p"})), kAnn).value();
    roots.push_back(parent);
    for (int c = 0; c < 2; ++c) {
      Document child = note("child", tags({"c"}));
      child.set("parent", testing::bytes_of(parent));
      roots.push_back(add(*near.store, "note", std::move(child), kAnn).value());
    }
  }
  near.renderer->fail_every = 5;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 pick(w);
      const char* const ids[] = {"a", "b", "c"};
      for (int step = 0; step < 15; ++step) {
        const Hash& root = roots[pick() % roots.size()];
        switch (pick() % 4) {
          case 0: (void)edit(*near.store, by(root), flag(false), kAnn, std::nullopt); break;
          case 1: (void)edit(*near.store, by(root), flag(true), kAnn, std::nullopt); break;
          default: {
            const Update retag = set_field("tags", tags({ids[pick() % 3], ids[pick() % 3]}));
            (void)edit(*near.store, by(root), retag, kAnn, std::nullopt);
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  (void)::testing::internal::GetCapturedStderr();
  near.renderer->fail_every = 0;
  render_stale_roots(*near.store);
  EXPECT_TRUE(near.db->render_stale_roots().value().empty());
  expect_rendered_as_stored(near, Tags::AfterRestores);
}

}  // namespace
}  // namespace velk::document
