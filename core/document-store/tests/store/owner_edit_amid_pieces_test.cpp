// The owner edits its identity-like document while a contact's run renders
// its history again in pieces: the edit commits between two pieces and the
// pieces left are made again in full. A piece made again that fails has the
// root rendered in full at once, marked when that fails too; a process that
// dies between two of them leaves the mark, rendered in full at the next
// start. The root ends as a replay of its whole log gives it, the owner's
// edit in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "owned_roster.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/render_handover.h"
#include "whole_replay.h"

namespace velk::document {
namespace owner_edit_amid_pieces {

using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

struct ProcessDied {};

constexpr int kHistory = 100;
constexpr int kEditAt = 2;  // the run's render the owner's edit lands after

TEST(OwnerEditAmidPieces, ThePiecesMadeAgainAreMendedInFullWhenOneFailsOrTheProcessDies) {
  const struct Case {
    const char* name;
    int render;  // the run's render at which it happens (the first made again: kEditAt + 1)
    int failures;  // renders failing from then on; none: the process dies
  } cases[] = {
      {"no failure", 0, 0},
      {"a piece made again fails", kEditAt + 2, 1},
      {"a piece made again and the render in full after it fail", kEditAt + 2, 2},
      {"a crash between two pieces made again", kEditAt + 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OwnedRoster r;
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(r.pull_notes(kHistory), ::testing::Each(Kind::Applied));
    testing::EditAmidPieces<void> amid(
        r.d.store(), kEditAt,
        [&r] {
          auto done = edit(r.d.store(), testing::by(r.root),
                           testing::set_field("signers.0.note", cbor::Value::text("own")), kPulling,
                           static_cast<std::uint64_t>(r.t0 + 10000000));
          EXPECT_TRUE(done) << done.error().display();
        },
        [&](int render) {
          if (render != c.render) return;
          if (c.failures == 0) throw ProcessDied{};
          r.d.files.renderer->failures = c.failures;
        });
    const std::vector<SyncItem> early{r.relayed(1001, testing::set_field("title", cbor::Value::text("early")))};
    if (c.render != 0 && c.failures == 0) {
      EXPECT_THROW(pull_from_contact(r.d.store(), early, 1), ProcessDied);
      ASSERT_TRUE(amid.landed().has_value()) << "the owner's edit did not land amid the pieces";
      amid.landed()->get();
      EXPECT_THAT(r.d.files.db->render_stale_roots().value(), ::testing::Contains(r.root));
      r.d.files.reopen();
      ASSERT_TRUE(r.d.files.store);
      r.d.store().verifier = std::make_shared<testing::FakeVerifier>();
      testing::register_rosters(r.d.store(), r.rule);
      render_stale_roots(r.d.store());
      EXPECT_TRUE(r.d.files.db->render_stale_roots().value().empty());
    } else {
      EXPECT_THAT(pull_from_contact(r.d.store(), early, 1), ::testing::Each(Kind::Applied));
      ASSERT_TRUE(amid.landed().has_value()) << "the owner's edit did not land amid the pieces";
      amid.landed()->get();
      EXPECT_GT(amid.renders(), kEditAt) << "no piece rendered after the edit";
      r.d.store().commit_order->before_render = nullptr;
      if (c.failures > 1) {
        EXPECT_EQ(r.d.files.lagging(), std::set<Hash>{r.root});
        EXPECT_THAT(pull_from_contact(r.d.store(),
                                      std::vector<SyncItem>{r.relayed(1003, testing::set_field(
                                                                                "title", cbor::Value::text("after")))},
                                      1),
                    ::testing::Each(Kind::Applied));
      }
    }
    r.d.store().commit_order->on_wait = nullptr;
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_whole_replay(r.d.files, r.root);
    const auto notes = r.d.files.rendered_rows("SELECT json_extract(content, '$.signers[0].note') FROM roster");
    EXPECT_EQ(notes, std::vector<std::string>{"own"});
  }
}

}  // namespace owner_edit_amid_pieces
}  // namespace velk::document
