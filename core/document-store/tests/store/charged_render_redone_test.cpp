// A contact's charge and its one bound when a render is redone: a render in
// pieces redone in full (a piece that fails, or a stop between pieces) is
// charged what the files grow, net, the rows its earlier pieces took back
// set against what the render in full puts back; and a merge whose render
// failed and is left for later keeps the room it set aside, so that its
// render in full still lands within the bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace charged_render_redone {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// A card whose one item's text was set 15 times to `text` bytes (120,000:
// 1.8 MB of item rows), which an edit dated before them all renders again in
// pieces (at the default piece size, the merge's first piece in its turn,
// then three more).
std::vector<SyncItem> long_card(Hash* root, std::size_t text = 120000) {
  std::vector<SyncItem> card{testing::card_genesis(1, root)};
  for (int j = 0; j < 15; ++j) {
    card.push_back(testing::card_edit(
        *root, 2000 + j, testing::set_field("items.0.text", cbor::Value::text(std::string(text, 'a' + j)))));
  }
  return card;
}

// Fails the render that the `nth` call of the store's before_render hook
// precedes (1: the merge's first piece, in its turn; 2 on: the pieces after
// it), once for each pull; 0 fails none.
struct FailNthPiece {
  testing::ChargedDevice& d;
  int nth;
  int calls = 0;
  void arm() {
    calls = 0;
    d.store().commit_order->before_render = [this] {
      if (++calls == nth) d.files.renderer->failures = 1;
    };
  }
};

// One small edit dated before the card's history: its merge takes back and
// puts back 1.8 MB of rows and changes a title. When a piece after the
// first fails, the root is rendered again in full. Either way the files
// end alike, so the contact's charge for it should be alike: what they grew.
TEST(RenderRedoneInFull, ARenderRedoneInFullChargesWhatTheFilesGrewNet) {
  struct Case {
    const char* name;
    int failing_call;
  };
  const Case cases[] = {
      {"every piece goes out", 0},
      {"the piece after the first fails", 2},
      {"the piece after that fails", 3},
  };
  constexpr std::uint64_t kSlack = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    Hash root;
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), long_card(&root), 16), ::testing::Each(Kind::Applied));
    const std::uint64_t start = d.in_use(), charged_before = d.charged();
    FailNthPiece fail{d, c.failing_call};
    fail.arm();
    const std::vector<SyncItem> edit{testing::card_edit(root, 1500, testing::set_field("title", cbor::Value::text("x")))};
    EXPECT_THAT(pull_from_contact(d.store(), edit, 1), ::testing::Each(Kind::Applied));
    d.store().commit_order->before_render = nullptr;
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.files.lagging().empty());
    const std::uint64_t now = d.in_use(), grown = now > start ? now - start : 0,
                        charged = d.charged() - charged_before;
    std::printf("%s: %d before_render calls; both files use %jd bytes more, %ju charged\n", c.name, fail.calls,
                static_cast<std::intmax_t>(d.in_use()) - static_cast<std::intmax_t>(start),
                static_cast<std::uintmax_t>(charged));
    EXPECT_LE(charged, grown + kSlack) << "charged for history taken back and put back";
    EXPECT_GE(charged + kSlack, grown) << "grown and not charged";
  }
}

// The same merge, the program stopping between its pieces (the hook throws
// where the process would die): at the next start the root is rendered
// again in full and charged to the contact. The README: a render made again
// in full at the next start is charged "for what the files grow, net".
TEST(RenderRedoneInFull, ARenderFinishedAtTheNextStartChargesWhatTheFilesGrewNet) {
  constexpr std::uint64_t kSlack = 256 * 1024;
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  Hash root;
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(d.store(), long_card(&root), 16), ::testing::Each(Kind::Applied));
  const std::uint64_t start = d.in_use(), charged_before = d.charged();
  int calls = 0;
  d.store().commit_order->before_render = [&calls] {
    if (++calls == 3) throw std::runtime_error("the process stops here");
  };
  const std::vector<SyncItem> edit{testing::card_edit(root, 1500, testing::set_field("title", cbor::Value::text("x")))};
  EXPECT_THROW(pull_from_contact(d.store(), edit, 1), std::runtime_error);
  d.store().commit_order->before_render = nullptr;
  d.restart();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  const std::uint64_t now = d.in_use(), grown = now > start ? now - start : 0,
                      charged = d.charged() - charged_before;
  std::printf("stopped between pieces, finished at the next start: both files use %jd bytes more, %ju charged\n",
              static_cast<std::intmax_t>(now) - static_cast<std::intmax_t>(start),
              static_cast<std::uintmax_t>(charged));
  EXPECT_LE(charged, grown + kSlack) << "charged for history taken back and put back";
  EXPECT_GE(charged + kSlack, grown) << "grown and not charged";
}

// The harm: an honest contact's offline device comes back with past-dated
// title edits, one reply each, and one piece of each merge fails once (a
// passing "disk full"). The files grow by a few pages for each; the
// contact should never reach its bound. The card, the pieces and the bound
// are a quarter of the default sizes, their ratios kept, to spare the time
// of rendering the history again 120 times: charged about 450 kB of
// history for each redone render, the contact is locked out after about
// 35 of the 60 edits.
TEST(RenderRedoneInFull, AnHonestContactIsNotLockedOutByRendersRedoneInFull) {
  constexpr std::uint64_t kBound = std::uint64_t{16} << 20;
  constexpr int kEdits = 60;
  testing::ChargedDevice d(kBound);
  d.store().merges.piece_bytes /= 4;
  Hash root;
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(d.store(), long_card(&root, 30000), 16), ::testing::Each(Kind::Applied));
  const std::uint64_t start = d.in_use();
  FailNthPiece fail{d, 3};
  int taken = 0;
  for (int i = 0; i < kEdits; ++i) {
    fail.arm();
    const std::vector<SyncItem> edit{
        testing::card_edit(root, 1001 + i, testing::set_field("title", cbor::Value::text("t" + std::to_string(i))))};
    if (pull_from_contact(d.store(), edit, 1) != std::vector<Kind>{Kind::Applied}) break;
    ++taken;
  }
  d.store().commit_order->before_render = nullptr;
  (void)::testing::internal::GetCapturedStderr();
  std::printf("%d of %d past-dated title edits taken, the last merge in %d renders; both files use %jd bytes more; %ju "
              "charged in all, bound %ju\n",
              taken, kEdits, fail.calls, static_cast<std::intmax_t>(d.in_use()) - static_cast<std::intmax_t>(start),
              static_cast<std::uintmax_t>(d.charged()), static_cast<std::uintmax_t>(kBound));
  EXPECT_GE(fail.calls, 3) << "no piece failed: nothing was rendered again in full";
  EXPECT_EQ(taken, kEdits) << "an honest contact was locked out by charges for growth that did not happen";
}

// A card with one item edited 150 times, then an edit dated before those
// making the item 80,000 bytes: its merge renders about 12 MB. That render,
// and the render in full after it, fail; the entry is stored and the root
// marked. The contact then fills what it has left with new cards, and the
// device restarts: the root's render in full lands on top of them, and
// must still fit the bound.
TEST(RenderLeftForLater, ARenderLeftForLaterStaysWithinTheContactsBound) {
  constexpr std::uint64_t kBound = std::uint64_t{26} << 20;
  constexpr std::uint64_t kSlack = 512 * 1024;
  testing::ChargedDevice d(kBound);
  Hash root;
  std::vector<SyncItem> card{testing::card_genesis(1, &root, "long")};
  for (int j = 0; j < 150; ++j) card.push_back(testing::renumbered(root, 2000 + j, 1, j + 1));
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
  d.files.renderer->failures = 2;  // the merge's render, and the render in full after it
  const std::vector<SyncItem> larger{
      testing::card_edit(root, 1500, testing::set_field("items.0.text", cbor::Value::text(std::string(80000, 'y'))))};
  ASSERT_THAT(pull_from_contact(d.store(), larger, 1), ::testing::Each(Kind::Applied));
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
  EXPECT_TRUE(d.store().reservations->by_root.empty());
  int cards = 0;
  for (; cards < 200; ++cards) {
    Hash other;
    const std::vector<SyncItem> more{testing::card_genesis(20, &other, "filler " + std::to_string(cards))};
    if (pull_from_contact(d.store(), more, 1) != std::vector<Kind>{Kind::Applied}) break;
  }
  const std::uint64_t charged_full = d.charged();
  d.restart();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  const std::uint64_t grown = d.in_use() - d.empty, charged = d.charged();
  std::printf("%d filler cards taken; %ju charged before the restart; after it both files use %ju bytes more, %ju "
              "charged, bound %ju\n",
              cards, static_cast<std::uintmax_t>(charged_full), static_cast<std::uintmax_t>(grown),
              static_cast<std::uintmax_t>(charged), static_cast<std::uintmax_t>(kBound));
  EXPECT_LE(grown, kBound + kSlack) << "the contact made the files grow past its bound";
  EXPECT_LE(charged, kBound + kSlack);
}

}  // namespace charged_render_redone
}  // namespace velk::document
