// What a contact owes after a render whose charge the disk refused (full):
// what the files grew, net of what the render's credit covers (rows its
// pieces took back, a charge made ahead of it), counted once against the
// contact's bound beside what it set aside, and charged once, with the
// contact's next charge that commits, whichever it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../src/store/peer_charge.h"
#include "../../src/store/render_credit.h"
#include "charged_device.h"
#include "contact_cards.h"
#include "fakes.h"
#include "full_disk.h"

namespace velk::document {
namespace owed_growth_net {

const Bytes kPeer(32, 0x5c);
const Bytes kOwnDevice(32, 0x22);  // of the pulling identity
constexpr std::uint64_t kBound = 100000;

struct OwingPeer {
  std::shared_ptr<testing::FullDisk> db = std::make_shared<testing::FullDisk>();
  DocumentStore store{db};
  const Hash root = testing::hash_of(9);
  const Hash other_root = testing::hash_of(10);

  OwingPeer() { store.contact_bound.bytes = kBound; }
  // Runs `charge` while the disk refuses every transaction.
  template <typename Charge>
  void on_a_full_disk(Charge&& charge) {
    db->full = true;
    ::testing::internal::CaptureStderr();
    charge();
    (void)::testing::internal::GetCapturedStderr();
    db->full = false;
  }
  // What the peer may still take, as a reply of it weighs it.
  std::uint64_t room() {
    store_detail::PeerCharge reply(store, PulledFrom{kPeer, nullptr}, kOwnDevice);
    EXPECT_TRUE(reply.begin_slice());
    return reply.room();
  }
  std::uint64_t charged() const { return db->usage.count(kPeer) ? db->usage.at(kPeer).bytes : 0; }
  // A render of another root that grew the files by `bytes`, charged.
  void another_render(std::uint64_t bytes) { store_detail::charge_rendered(store, kPeer, 0, bytes, other_root); }
};

// A render whose pieces took rows back: the rows it put back are set against
// those, on a full disk as on one with room, and what it took back beyond
// what it put back stays its credit, kept on disk once the debt is charged.
TEST(OwingPeer, WhatARefusedChargeLeavesOwedIsTheGrowthNetOfTheRowsTheRenderTookBack) {
  struct Case {
    std::string name;
    std::uint64_t freed;       // by the render's pieces before
    std::uint64_t grew;        // by the render whose charge is refused
    std::uint64_t owed;        // net
    std::uint64_t freed_left;  // of the credit
  };
  const std::vector<Case> cases{
      {"nothing taken back", 0, 2000, 2000, 0},
      {"less taken back than put back", 1500, 2000, 500, 0},
      {"more taken back than put back", 3000, 2000, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwingPeer t;
    RenderCredit credit{c.freed, {}, 0};
    t.db->credits[t.root] = credit;
    t.on_a_full_disk([&] { store_detail::charge_rendered(t.store, kPeer, 1000, 1000 + c.grew, t.root, &credit); });
    EXPECT_EQ(t.charged(), 0u);
    EXPECT_EQ(t.room(), kBound - c.owed) << "the debt is weighed gross";
    EXPECT_EQ(credit.freed, c.freed_left);

    t.another_render(1000);
    EXPECT_EQ(t.charged(), c.owed + 1000) << "the contact was charged more than the files grew";
    EXPECT_EQ(t.room(), kBound - c.owed - 1000);
    // On disk as in memory: a stop now sets nothing against growth twice.
    EXPECT_EQ(t.db->credits[t.root], credit);

    std::map<Hash, RenderCredit> credits{{t.root, credit}};
    store_detail::settle(t.store, credits, t.root);
    EXPECT_EQ(t.charged(), c.owed + 1000);
    EXPECT_EQ(t.db->credits[t.root], RenderCredit{});
  }
}

// A render left for later is charged ahead what was set aside for it; when
// it lands on a full disk again, its charge refused, what it grew is already
// charged as far as the charge ahead covers it: only the rest is owed, and
// the peer is not charged the same growth twice once a charge commits.
TEST(OwingPeer, AGrowthChargedAheadIsNotOwedAgainWhenTheRendersChargeIsRefused) {
  constexpr std::uint64_t kAhead = 5000;
  struct Case {
    std::string name;
    std::uint64_t grew;  // by the render that lands
    std::uint64_t owed;
  };
  const std::vector<Case> cases{
      {"within what was charged ahead", 3000, 0},
      {"beyond it", 7000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwingPeer t;
    t.store.reservations->by_root[t.root] = {kPeer, kAhead};
    std::map<Hash, RenderCredit> credits;
    store_detail::prepay(t.store, credits[t.root], t.root, kPeer);
    t.store.reservations->by_root.erase(t.root);  // the merge ends
    ASSERT_EQ(t.charged(), kAhead);

    t.on_a_full_disk(
        [&] { store_detail::charge_rendered(t.store, kPeer, 1000, 1000 + c.grew, t.root, &credits[t.root]); });
    EXPECT_EQ(t.room(), kBound - kAhead - c.owed) << "what was charged ahead is owed as well";
    t.another_render(1000);
    EXPECT_EQ(t.charged(), kAhead + c.owed + 1000) << "the growth was charged twice";

    // The render has landed: what the charge ahead left unspent goes back.
    store_detail::settle(t.store, credits, t.root);
    EXPECT_EQ(t.charged(), c.grew + 1000);
    EXPECT_EQ(t.room(), kBound - c.grew - 1000);
  }
}

// What a merge set aside for its render is that render's room: the growth
// whose charge is refused takes it as a debt, and is not held a second time
// beside it, whether the render then lands or is left for later.
TEST(OwingPeer, ADebtTakesTheRoomSetAsideForItsRenderRatherThanAddingToIt) {
  constexpr std::uint64_t kSetAside = 5000, kGrew = 2000;
  struct Case {
    std::string name;
    std::uint64_t set_aside;
    bool left_for_later;  // its charge ahead refused too
  };
  const std::vector<Case> cases{
      {"nothing set aside", 0, false},
      {"set aside by the merge", kSetAside, false},
      {"set aside, the render left for later", kSetAside, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwingPeer t;
    if (c.set_aside != 0) t.store.reservations->by_root[t.root] = {kPeer, c.set_aside};
    const std::uint64_t held = std::max(c.set_aside, kGrew);
    RenderCredit credit;
    t.on_a_full_disk([&] {
      store_detail::charge_rendered(t.store, kPeer, 1000, 1000 + kGrew, t.root, &credit);
      if (c.left_for_later) store_detail::prepay(t.store, credit, t.root, kPeer);
    });
    EXPECT_EQ(t.room(), kBound - held) << "the growth is held twice against the bound";
    t.store.reservations->by_root.erase(t.root);  // the merge ends

    // Once the debt is charged, the render left for later still holds the
    // rest of its room, and only that.
    t.another_render(1000);
    EXPECT_EQ(t.charged(), kGrew + 1000);
    EXPECT_EQ(t.room(), kBound - (c.left_for_later ? held : kGrew) - 1000);
  }
}

// A slice's transaction that the disk refuses takes its charge back: what
// it carried stays owed, once, for the next slice that commits.
TEST(OwingPeer, ASliceTakenBackLeavesTheDebtOwedForTheNextSliceThatCommits) {
  OwingPeer t;
  t.on_a_full_disk([&] { store_detail::charge_rendered(t.store, kPeer, 0, 5000); });
  store_detail::PeerCharge reply(t.store, PulledFrom{kPeer, nullptr}, kOwnDevice);
  const auto slice = [&] {
    return t.db->atomically([&]() -> Result<std::monostate, StoreError> {
      auto begun = reply.begin_slice();
      if (!begun) return begun;
      return reply.end_slice();
    });
  };
  t.db->full = true;
  EXPECT_FALSE(slice());
  t.db->full = false;
  EXPECT_EQ(t.room(), kBound - 5000) << "the debt went with a slice taken back, or is held twice";

  ASSERT_TRUE(slice());
  reply.committed();
  EXPECT_EQ(t.charged(), 5000u);
  EXPECT_EQ(t.room(), kBound - 5000);
  ASSERT_TRUE(slice());
  reply.committed();
  EXPECT_EQ(t.charged(), 5000u) << "the debt was charged twice";
}

// The charge of a contact's slice, or of a pass of a run beside the turn,
// carries what it owes like a render's: here no render is charged at all.
TEST(OwedWithTheSlicesCharge, ASliceOrARunThatCommitsChargesWhatTheContactOwes) {
  constexpr std::uint64_t kOwed = 40000;
  struct Case {
    std::string name;
    bool run;  // the entry is an edit, merged beside the turn
  };
  const std::vector<Case> cases{{"a slice", false}, {"a run beside the turn", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> grew_by;
    for (const bool owes : {false, true}) {
      testing::ChargedDevice d(std::uint64_t{64} << 20);
      d.store().render_handler = nullptr;
      d.store().merges.in_turn = 0;
      Hash root;
      const std::vector<SyncItem> genesis{testing::card_genesis(2, &root)};
      const std::vector<SyncItem> edit{testing::retitled(root, 1)};
      if (c.run) {
        ASSERT_THAT(testing::pull_from_contact(d.store(), genesis, 1),
                    ::testing::Each(PulledEntryOutcome::Kind::Applied));
      }
      if (owes) store_detail::owe(d.store(), testing::kContact, kOwed);
      const std::uint64_t before = d.charged();
      ASSERT_THAT(testing::pull_from_contact(d.store(), c.run ? edit : genesis, 1),
                  ::testing::Each(PulledEntryOutcome::Kind::Applied));
      grew_by.push_back(d.charged() - before);
      store_detail::PeerCharge next(d.store(), PulledFrom{testing::kContact, nullptr}, testing::kPulling);
      ASSERT_TRUE(next.begin_slice());
      EXPECT_EQ(next.room(), (std::uint64_t{64} << 20) - d.charged()) << "the debt is still held once charged";
    }
    EXPECT_EQ(grew_by[1], grew_by[0] + kOwed) << "the charge that committed left the debt owed";
  }
}

}  // namespace owed_growth_net
}  // namespace velk::document
