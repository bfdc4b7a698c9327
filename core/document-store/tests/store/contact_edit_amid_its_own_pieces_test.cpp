// A contact's past-dated entry has the owner's roster rendered again in
// pieces; while they go out, another device of the same contact sends an
// edit of that roster dated after all of it, carrying a large note. The
// edit's row renders at once and its history rows are left to the pieces
// made again. Whoever renders them, the contact is charged what the files
// grow, net, as when the same edit comes after the run: the edit's history
// is not free because it landed between two pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "owned_roster.h"
#include "velk/document/store_ops/render_handover.h"
#include "whole_replay.h"

namespace velk::document {
namespace contact_edit_amid_its_own_pieces {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr int kHistory = 100;
constexpr int kEditAt = 2;  // the run's render the contact's second edit lands after
constexpr std::uint64_t kSlack = 64 * 1024;
constexpr std::size_t kNote = 400 * 1024;

TEST(ContactEditAmidItsOwnPieces, IsChargedWhatTheFilesGrowNet) {
  for (const bool amid : {false, true}) {
    SCOPED_TRACE(amid ? "the edit amid the pieces" : "the edit after the run");
    testing::OwnedRoster r;
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(r.pull_notes(kHistory), ::testing::Each(Kind::Applied));
    const std::uint64_t start = r.d.in_use(), charged_before = r.d.charged();
    const std::vector<SyncItem> late{
        r.relayed(9000, testing::set_field("signers.0.note", cbor::Value::text(std::string(kNote, 'z'))))};
    std::optional<testing::EditAmidPieces<std::vector<Kind>>> second;
    if (amid) second.emplace(r.d.store(), kEditAt, [&] { return pull_from_contact(r.d.store(), late, 1); });
    const std::vector<SyncItem> early{r.relayed(1001, testing::set_field("title", cbor::Value::text("early")))};
    EXPECT_THAT(pull_from_contact(r.d.store(), early, 1), ::testing::Each(Kind::Applied));
    if (amid) {
      ASSERT_TRUE(second->landed().has_value()) << "the second edit did not land amid the pieces";
      EXPECT_THAT(second->landed()->get(), ::testing::Each(Kind::Applied));
      EXPECT_GT(second->renders(), kEditAt);
    } else {
      EXPECT_THAT(pull_from_contact(r.d.store(), late, 1), ::testing::Each(Kind::Applied));
    }
    r.d.store().commit_order->before_render = nullptr;
    r.d.store().commit_order->on_wait = nullptr;
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_whole_replay(r.d.files, r.root);
    const std::uint64_t now = r.d.in_use(), grown = now > start ? now - start : 0,
                        charged = r.d.charged() - charged_before;
    std::printf("%s: both files use %ju bytes more, %ju charged\n", amid ? "amid" : "after",
                static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(charged));
    EXPECT_GE(charged + kSlack, grown) << "grown and not charged";
  }
}

}  // namespace contact_edit_amid_its_own_pieces
}  // namespace velk::document
