// A process that dies after a change committed to ds.db and before its
// render reached rendered.db: the change's mark, written in the change's own
// transaction, makes the next start render its roots again in full, so
// rendered.db ends as that of a store where nothing died.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/render_handover.h"
#include "velk/document/store_ops/trash.h"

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

// Thrown by the hook between the two commits: nothing of the process runs
// after it but the unwinding, and the test then drops the whole store.
struct ProcessDied {};

Hash add_note_ok(TwoDatabases& s, Document d) {
  auto made = add(*s.store, "note", std::move(d), kAnn);
  EXPECT_TRUE(made) << made.error().display();
  return made ? made.value() : Hash{};
}

void edit_note_ok(TwoDatabases& s, const Hash& root, const Update& update, std::uint64_t time) {
  auto done = edit(*s.store, by(root), update, kAnn, time);
  EXPECT_TRUE(done) << done.error().display();
}

Document child_of(const Hash& parent, const char* title, std::int64_t time) {
  Document d = note(title, tags({"c0", "c1"}), time);
  d.set("parent", testing::bytes_of(parent));
  return d;
}

// A parent with two tags and a child of it with two tags of its own.
struct ParentAndChild {
  Hash parent;
  Hash child;
};

ParentAndChild parent_and_child(TwoDatabases& s) {
  ParentAndChild f;
  f.parent = add_note_ok(s, note("parent", tags({"p0", "p1"}), 1000));
  f.child = add_note_ok(s, child_of(f.parent, "child", 1100));
  return f;
}

struct DyingChange {
  const char* name;
  std::function<ParentAndChild(TwoDatabases&)> scene;
  // The change during which the process dies.
  std::function<void(TwoDatabases&, const ParentAndChild&)> change;
};

TEST(CrashBetweenCommits, TheNextStartRendersWhatTheDeadProcessCommitted) {
  FarNode far;
  ASSERT_TRUE(far.store);
  Hash far_a;
  Hash far_b;
  const std::vector<SyncItem> pulled = {far.genesis("far a", tags({"f0"}), &far_a),
                                        far.genesis("far b", tags({"f1", "f2"}), &far_b)};

  const std::vector<DyingChange> cases = {
      {"an add", [](TwoDatabases&) { return ParentAndChild{}; },
       [](TwoDatabases& s, const ParentAndChild&) { add_note_ok(s, note("new", tags({"n0"}), 1000)); }},
      {"an edit removing a tag and adding one", parent_and_child,
       [](TwoDatabases& s, const ParentAndChild& f) { edit_note_ok(s, f.parent, set_field("tags", tags({"p1", "p2"})), 2000); }},
      {"a type change", parent_and_child,
       [](TwoDatabases& s, const ParentAndChild& f) {
         edit_note_ok(s, f.child, set_field("_type", cbor::Value::text("memo")), 2000);
       }},
      {"a delete with a child", parent_and_child,
       [](TwoDatabases& s, const ParentAndChild& f) { edit_note_ok(s, f.parent, flag(false), 2000); }},
      {"a restore with a child",
       [](TwoDatabases& s) {
         ParentAndChild f = parent_and_child(s);
         edit_note_ok(s, f.parent, flag(false), 2000);
         return f;
       },
       [](TwoDatabases& s, const ParentAndChild& f) { edit_note_ok(s, f.parent, flag(true), 3000); }},
      {"a purge of a deleted parent and its child",
       [](TwoDatabases& s) {
         ParentAndChild f = parent_and_child(s);
         edit_note_ok(s, f.parent, set_field("tags", tags({"p1"})), 1500);
         edit_note_ok(s, f.parent, flag(false), 2000);
         return f;
       },
       [](TwoDatabases& s, const ParentAndChild& f) {
         std::vector<RenderOp> ops;
         std::vector<Hash> purged;
         EXPECT_TRUE(cascade_purge(*s.store, f.parent, ops, purged));
       }},
      {"a pulled reply of two notes", [](TwoDatabases&) { return ParentAndChild{}; },
       [&pulled](TwoDatabases& s, const ParentAndChild&) {
         // One slice, one commit, however slow the machine: the process
         // dies at the render of the reply's commit, not between slices.
         s.store->intake_slice = std::chrono::minutes(1);
         const auto outcomes = inject_pulled_entries(*s.store, kAnn, pulled, false);
         for (const auto& outcome : outcomes) EXPECT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
       }},
  };

  for (const DyingChange& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases clean;
    ASSERT_TRUE(clean.store);
    c.change(clean, c.scene(clean));
    const auto expected = clean.dump();

    TwoDatabases dying;
    ASSERT_TRUE(dying.store);
    const ParentAndChild f = c.scene(dying);
    const auto before = dying.dump();
    dying.store->commit_order->before_render = [] { throw ProcessDied{}; };
    EXPECT_THROW(c.change(dying, f), ProcessDied);
    ASSERT_EQ(dying.dump(), before) << "the render ran before the process died";

    dying.reopen();
    ASSERT_TRUE(dying.store);
    render_stale_roots(*dying.store);
    EXPECT_EQ(dying.dump(), expected);
    EXPECT_TRUE(dying.db->render_stale_roots().value().empty());
  }
}

}  // namespace
}  // namespace velk::document
