// A change whose render fails is still done: the caller sees success, the
// failure is printed once with the root, and the root is rendered again in
// full from ds.db (its rows, its temporal history, a deletion, the trash, a
// change of type) at once, or else before its next render and at start.
// Either way rendered.db ends as that of a store where nothing failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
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

// What the far node made, handed to both stores alike.
struct Pulled {
  SyncItem genesis;
  SyncItem tagged;  // an edit of it adding a tag
  Hash root;
};

void edit_ok(TwoDatabases& s, const Hash& root, const Update& update, std::uint64_t time) {
  auto done = edit(*s.store, by(root), update, kAnn, time);
  EXPECT_TRUE(done) << done.error().display();
}

void pull_ok(TwoDatabases& s, const SyncItem& item) {
  const auto outcomes = inject_pulled_entries(*s.store, kAnn, std::vector<SyncItem>{item}, false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.front().kind, PulledEntryOutcome::Kind::Applied);
}

Hash tagged_note(TwoDatabases& s) { return add(*s.store, "note", note("n", tags({"t0"}), 1000), kAnn).value(); }

struct Case {
  const char* name;
  // The scene, nothing failing yet; gives the root of the change.
  std::function<Hash(TwoDatabases&, const Pulled&)> scene;
  // The change whose render fails.
  std::function<void(TwoDatabases&, const Pulled&, const Hash&)> change;
  // The root's next change, with its render.
  std::function<void(TwoDatabases&, const Hash&)> next;
};

enum class Mode { OnceThenAtOnce, TwiceThenNextRender, TwiceThenRestart };

TEST(RenderRepair, AFailedRenderEndsAsIfNothingFailed) {
  const auto retitle = [](TwoDatabases& s, const Hash& root) {
    edit_ok(s, root, set_field("title", cbor::Value::text("later")), 5000);
  };
  const std::vector<Case> cases = {
      {"an edit adding a tag", [](TwoDatabases& s, const Pulled&) { return tagged_note(s); },
       [](TwoDatabases& s, const Pulled&, const Hash& root) {
         edit_ok(s, root, set_field("tags", tags({"t0", "t1"})), 2000);
       },
       retitle},
      {"a delete", [](TwoDatabases& s, const Pulled&) { return tagged_note(s); },
       [](TwoDatabases& s, const Pulled&, const Hash& root) { edit_ok(s, root, flag(false), 2000); },
       [](TwoDatabases& s, const Hash& root) { edit_ok(s, root, flag(true), 5000); }},
      {"a restore",
       [](TwoDatabases& s, const Pulled&) {
         const Hash root = tagged_note(s);
         edit_ok(s, root, flag(false), 2000);
         return root;
       },
       [](TwoDatabases& s, const Pulled&, const Hash& root) { edit_ok(s, root, flag(true), 3000); }, retitle},
      {"a pulled entry",
       [](TwoDatabases& s, const Pulled& far) {
         pull_ok(s, far.genesis);
         return far.root;
       },
       [](TwoDatabases& s, const Pulled& far, const Hash&) { pull_ok(s, far.tagged); }, retitle},
      {"a type change", [](TwoDatabases& s, const Pulled&) { return tagged_note(s); },
       [](TwoDatabases& s, const Pulled&, const Hash& root) {
         edit_ok(s, root, set_field("_type", cbor::Value::text("memo")), 2000);
       },
       retitle},
  };
  FarNode far;
  ASSERT_TRUE(far.store);
  Pulled pulled;
  Document far_note = note("far", tags({"f0"}), 1000);
  // Anyone may change it: the pulled edit is judged by its rules.
  far_note.set("write", cbor::Value::map({{cbor::Value::text("*"),
                                          cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  pulled.genesis = far.genesis(std::move(far_note), &pulled.root);
  ASSERT_TRUE(edit(*far.store, by(pulled.root), set_field("tags", tags({"f0", "f1"})), kAnn, 2000));
  pulled.tagged = far.log_of(pulled.root).back();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store where nothing fails: after the change, and after the next.
    TwoDatabases clean;
    ASSERT_TRUE(clean.store);
    const Hash root = c.scene(clean, pulled);
    c.change(clean, pulled, root);
    const auto after_change = clean.dump();
    c.next(clean, root);
    const auto after_next = clean.dump();

    for (const Mode mode : {Mode::OnceThenAtOnce, Mode::TwiceThenNextRender, Mode::TwiceThenRestart}) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
      TwoDatabases failing;
      ASSERT_TRUE(failing.store);
      ASSERT_EQ(c.scene(failing, pulled), root);

      failing.renderer->failures = mode == Mode::OnceThenAtOnce ? 1 : 2;
      ::testing::internal::CaptureStderr();
      c.change(failing, pulled, root);
      const std::string printed = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(failing.renderer->failures, 0);
      EXPECT_THAT(printed, ::testing::HasSubstr("[render] " + root.hex() + ": disk full"));
      EXPECT_EQ(printed.find(root.hex()), printed.rfind(root.hex())) << printed;

      if (mode == Mode::OnceThenAtOnce) {
        EXPECT_EQ(failing.dump(), after_change);
        EXPECT_TRUE(failing.db->render_stale_roots().value().empty());
        continue;
      }
      EXPECT_NE(failing.dump(), after_change);
      EXPECT_THAT(failing.db->render_stale_roots().value(), ::testing::ElementsAre(root));
      if (mode == Mode::TwiceThenNextRender) {
        c.next(failing, root);
        EXPECT_EQ(failing.dump(), after_next);
      } else {
        failing.reopen();
        ASSERT_TRUE(failing.store);
        render_stale_roots(*failing.store);
        EXPECT_EQ(failing.dump(), after_change);
      }
      EXPECT_TRUE(failing.db->render_stale_roots().value().empty());
    }
  }
}

// A stale root whose render in full fails again at its next change still
// takes that change (it lags no further than before), and is repaired once
// a render in full succeeds.
TEST(RenderRepair, ARootWhoseRenderInFullKeepsFailingStillTakesItsChanges) {
  TwoDatabases s;
  ASSERT_TRUE(s.store);
  const Hash root = tagged_note(s);
  ::testing::internal::CaptureStderr();
  s.renderer->failures = 2;  // the edit's list, then its render in full
  edit_ok(s, root, set_field("tags", tags({"t0", "t1"})), 2000);
  s.renderer->failures = 1;  // the next change's render in full
  edit_ok(s, root, set_field("title", cbor::Value::text("later")), 3000);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(s.content_of(root), ::testing::HasSubstr("later"));
  EXPECT_THAT(s.lagging(), ::testing::ElementsAre(root));

  s.reopen();
  ASSERT_TRUE(s.store);
  render_stale_roots(*s.store);
  EXPECT_TRUE(s.lagging().empty());
  EXPECT_THAT(s.rendered_rows("SELECT json_extract(row, '$.id') FROM note_tags WHERE removed_at IS NULL"),
              ::testing::UnorderedElementsAre("t0", "t1"));
}

// A long render's piece that cannot be made (ds.db failed to read it) fails
// as one that fails to render: the root is rendered in full from ds.db at
// once, the pieces left are dropped, and the failure is printed once.
TEST(RenderRepair, APieceThatCannotBeMadeRendersTheRootInFull) {
  TwoDatabases s;
  ASSERT_TRUE(s.store);
  const Hash root = tagged_note(s);
  edit_ok(s, root, set_field("tags", tags({"t0", "t1"})), 2000);
  const auto rendered = s.dump();
  struct Unreadable final : RenderPieces {
    int asked = 0;
    Result<std::optional<std::vector<RenderOp>>, StoreError> next() override {
      ++asked;
      return err(StoreError(PersistenceError::backend("disk read")));
    }
  } pieces;
  {
    CommitTurn turn(*s.store);
    // Takes back the edit's rows: the pieces were to render them again.
    ASSERT_TRUE(turn.render_in_pieces(root, {RewindHistory{root, 1500}}));
  }
  ASSERT_NE(s.dump(), rendered);
  ::testing::internal::CaptureStderr();
  render_pieces_left(*s.store, root, pieces);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pieces.asked, 1);
  EXPECT_EQ(s.dump(), rendered);
  EXPECT_THAT(printed, ::testing::HasSubstr("[render] " + root.hex() + ": "));
  EXPECT_THAT(printed, ::testing::HasSubstr("disk read; rendered again in full"));
  EXPECT_TRUE(s.store->commit_order->pieces.empty());
  EXPECT_TRUE(s.lagging().empty());
}

}  // namespace
}  // namespace velk::document
