// A contact's past-dated entry has the owner's roster rendered again in
// pieces; while they go out, another contact relays an edit of that roster
// dated after all of it. The edit's row renders at once and its history rows
// are left to the pieces made again, which the first contact pays for. Each
// contact is charged what its own entries make the files grow, as when the
// same edit comes after the run: the other contact not for the first's
// history, nor the first let off the other's rows.
// Disabled: fails today. The other contact is charged what its rows may add
// at most, an estimate (11,921 bytes for a 2 kB note that grew the files
// 4,096; 1,677,892 for a 400 kB note that grew them 1,654,784), and the run's
// contact is let off what the pieces did not take of it. Giving the unused
// estimate back from the pieces' one credit lets a changer be refunded
// another's estimate, or the rows the run itself frees: each changer's
// rows need to be settled on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "owned_roster.h"
#include "velk/document/store_ops/render_handover.h"
#include "whole_replay.h"

namespace velk::document {
namespace other_contact_edit_amid_pieces {

using testing::kContact;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

const Bytes kOther(32, 0xd6);

constexpr int kHistory = 100;
constexpr int kEditAt = 2;  // the run's render the other contact's edit lands after

std::vector<Kind> pull_from(DocumentStore& store, const Bytes& peer, std::span<const SyncItem> items) {
  std::vector<Kind> kinds;
  for (const auto& o : inject_pulled_entries(store, testing::kPulling, items, false, nullptr, PulledFrom{peer, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

struct Charges {
  std::uint64_t grown = 0;    // both files, from before the run to after the edit
  std::uint64_t contact = 0;  // the run's contact, in that time
  std::uint64_t other = 0;    // the contact relaying the edit
};

// The run of the first contact (of the owner's own device, with `own_run`:
// no one pays its pieces), whose entry sets a note of `run_note` bytes (the
// rows the run renders again grow) or the title, and the other's edit, whose
// note is `note` bytes long, landing amid the run's pieces or after the run.
Charges run_and_edit(bool own_run, std::size_t run_note, std::size_t note, bool amid) {
  testing::OwnedRoster r;
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(r.pull_notes(kHistory), ::testing::Each(Kind::Applied));
  const auto other_charged = [&] { return r.d.files.db->contact_usage(kOther).value().bytes; };
  const std::uint64_t start = r.d.in_use(), contact_before = r.d.charged(), other_before = other_charged();
  const std::vector<SyncItem> late{
      r.relayed(9000, testing::set_field("signers.0.note", cbor::Value::text(std::string(note, 'z'))))};
  std::optional<testing::EditAmidPieces<std::vector<Kind>>> edit;
  if (amid) edit.emplace(r.d.store(), kEditAt, [&] { return pull_from(r.d.store(), kOther, late); });
  const std::vector<SyncItem> early{
      r.relayed(1001, run_note == 0 ? testing::set_field("title", cbor::Value::text("early"))
                                    : testing::set_field("signers.1.note", cbor::Value::text(std::string(run_note, 'r'))))};
  EXPECT_THAT(own_run ? pull_from(r.d.store(), testing::kPulling, early) : pull_from_contact(r.d.store(), early, 1),
              ::testing::Each(Kind::Applied));
  if (amid) {
    EXPECT_TRUE(edit->landed().has_value()) << "the other contact's edit did not land amid the pieces";
    if (edit->landed()) {
      EXPECT_THAT(edit->landed()->get(), ::testing::Each(Kind::Applied));
    }
    EXPECT_GT(edit->renders(), kEditAt) << "no piece rendered after the edit";
  } else {
    EXPECT_THAT(pull_from(r.d.store(), kOther, late), ::testing::Each(Kind::Applied));
  }
  r.d.store().commit_order->before_render = nullptr;
  r.d.store().commit_order->on_wait = nullptr;
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.d.files.lagging().empty());
  testing::expect_whole_replay(r.d.files, r.root);
  const std::uint64_t now = r.d.in_use();
  return {now > start ? now - start : 0, r.d.charged() - contact_before, other_charged() - other_before};
}

TEST(OtherContactEditAmidPieces, DISABLED_EachContactIsChargedWhatItsOwnEntriesGrowTheFiles) {
  // Where a row lands in the pages differs between the two orders.
  constexpr std::uint64_t kPage = 4096;
  const struct Case {
    const char* name;
    bool own_run;          // the run is the owner's own device's
    std::size_t run_note;  // none: the run's entry sets the title
    std::size_t note;      // the other's
    // How far the other's charge may stray from what its entry grew the
    // files when it comes after the run (the run's contact's, the other way).
    std::uint64_t strays;
  } cases[] = {
      // The pieces grow less than what the other's rows may add, at most:
      // that estimate settles to what they grew.
      {"the run's entry sets the title, the other's a small note", false, 0, 2000, kPage},
      {"the run's entry sets the title, the other's a large note", false, 0, 400 * 1024, kPage},
      // The run's own rows take up the estimate: it stays charged, and a
      // row may take at most a sixteenth of its text and a page more.
      {"the run's entry sets a note, the other's a small note", false, 64 * 1024, 2000, 2 * kPage + 2000 / 16},
      {"the run's entry sets a note, the other's a large note", false, 64 * 1024, 400 * 1024,
       2 * kPage + 400 * 1024 / 16},
      // No one's pieces take up nothing: the estimate stays charged too.
      {"the owner's own run sets the title, the other's a large note", true, 0, 400 * 1024,
       2 * kPage + 400 * 1024 / 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Charges after = run_and_edit(c.own_run, c.run_note, c.note, false),
                  amid = run_and_edit(c.own_run, c.run_note, c.note, true);
    for (const auto& [when, charges] : {std::pair{"after", after}, std::pair{"amid", amid}}) {
      std::printf("%s, the edit %s the run: both files grew %ju bytes; charged: the run's contact %ju, the other "
                  "%ju, %ju in all\n",
                  c.name, when, static_cast<std::uintmax_t>(charges.grown), static_cast<std::uintmax_t>(charges.contact),
                  static_cast<std::uintmax_t>(charges.other),
                  static_cast<std::uintmax_t>(charges.contact + charges.other));
    }
    EXPECT_LE(amid.other, after.other + c.strays) << "the other contact charged for disk it never took";
    EXPECT_GE(amid.other + c.strays, after.other) << "the other contact's rows left uncharged";
    EXPECT_LE(amid.contact, after.contact + c.strays) << "the run's contact charged for the other's rows";
    EXPECT_GE(amid.contact + c.strays, after.contact) << "the run's contact let off what its run grew";
    EXPECT_GE(amid.contact + amid.other + kPage, amid.grown) << "grown and not charged";
    EXPECT_LE(amid.contact + amid.other, amid.grown + c.strays) << "charged and not grown";
  }
}

}  // namespace other_contact_edit_amid_pieces
}  // namespace velk::document
