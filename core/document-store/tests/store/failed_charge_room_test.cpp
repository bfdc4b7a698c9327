// A charge whose transaction fails (a full disk: the usual reason a render failed
// in the first place) lands nothing, so it may take nothing from what the
// contact set aside either: the room stays held until a charge commits. And
// what a render grew the files by is on disk all the same: the contact owes
// it, against its bound at once, until a later charge of it commits.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../src/store/peer_charge.h"
#include "../../src/store/render_credit.h"
#include "fakes.h"
#include "full_disk.h"

namespace velk::document {
namespace failed_charge_room {

const Bytes kContact(32, 0x7e);
constexpr std::uint64_t kSetAside = 5000;

// A contact whose merge of one root set aside kSetAside.
struct SetAside : ::testing::Test {
  std::shared_ptr<testing::FullDisk> db = std::make_shared<testing::FullDisk>();
  DocumentStore store{db};
  Hash root = testing::hash_of(9);

  SetAside() { store.reservations->by_root[root] = {kContact, kSetAside}; }
  // What stays held against the contact's bound for the root's render.
  std::uint64_t held() const {
    const auto& r = *store.reservations;
    return (r.by_root.count(root) ? r.by_root.at(root).second : 0) +
           (r.held_for_later.count(root) ? r.held_for_later.at(root).second : 0);
  }
  std::uint64_t charged() const { return db->usage.count(kContact) ? db->usage.at(kContact).bytes : 0; }
};

TEST_F(SetAside, AChargeAheadThatFailsKeepsTheRoomUntilOneLands) {
  RenderCredit credit;
  db->full = true;
  ::testing::internal::CaptureStderr();
  store_detail::prepay(store, credit, root, kContact);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held(), kSetAside) << "the room went with a charge that never landed";
  EXPECT_EQ(charged(), 0u);
  EXPECT_EQ(credit, RenderCredit{});
  store.reservations->by_root.erase(root);  // the merge ends
  EXPECT_EQ(held(), kSetAside) << "the room went with the merge";

  db->full = false;
  store_detail::prepay(store, credit, root, kContact);
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(charged(), kSetAside);
  EXPECT_EQ(credit.prepaid_by, kContact);
  EXPECT_EQ(credit.prepaid, kSetAside);
}

TEST_F(SetAside, ARoomHeldAfterAFailedChargeAheadGoesWhenTheRenderLands) {
  std::map<Hash, RenderCredit> credits;
  db->full = true;
  ::testing::internal::CaptureStderr();
  store_detail::prepay(store, credits[root], root, kContact);
  (void)::testing::internal::GetCapturedStderr();
  store.reservations->by_root.erase(root);  // the merge ends
  db->full = false;
  store_detail::settle(store, credits, root);
  EXPECT_EQ(held(), 0u) << "the room outlived the render it was held for";
  EXPECT_EQ(charged(), 0u);
}

// What a refused render charge grew is owed in place of what was set aside
// for it: the room is neither lost with the charge nor held twice.
TEST_F(SetAside, ARenderChargeThatFailsKeepsItsRoomAsADebt) {
  db->full = true;
  ::testing::internal::CaptureStderr();
  store_detail::charge_rendered(store, kContact, 1000, 3000, root);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held() + store.reservations->owed[kContact].bytes, kSetAside)
      << "the room went with a charge that never landed, or is held twice";
  EXPECT_EQ(charged(), 0u);

  db->full = false;
  store_detail::charge_rendered(store, kContact, 1000, 3000, root);
  EXPECT_EQ(held(), kSetAside - 4000);
  EXPECT_EQ(charged(), 2000u + 2000u);  // with what the first render grew, owed since
}

// A device whose contacts' renders are charged on a disk that may be full.
struct ChargesOnAFullDisk {
  static constexpr std::uint64_t kBound = 100000;
  inline static const Bytes kOwn = Bytes(32, 0x11);  // the pulling identity
  std::shared_ptr<testing::FullDisk> db = std::make_shared<testing::FullDisk>();
  DocumentStore store{db};

  ChargesOnAFullDisk() { store.contact_bound.bytes = kBound; }
  // A render for `peer` that grew the files by `grew` bytes, its charge
  // refused.
  void refused(const Bytes& peer, std::uint64_t grew) {
    db->full = true;
    ::testing::internal::CaptureStderr();
    store_detail::charge_rendered(store, peer, 1000, 1000 + grew);
    (void)::testing::internal::GetCapturedStderr();
    db->full = false;
  }
  // A reply of `peer` as it begins.
  std::unique_ptr<store_detail::PeerCharge> reply_of(const Bytes& peer) {
    auto charge = std::make_unique<store_detail::PeerCharge>(store, PulledFrom{peer, nullptr}, kOwn);
    EXPECT_TRUE(charge->begin_slice());
    return charge;
  }
  std::uint64_t room_of(const Bytes& peer) { return reply_of(peer)->room(); }
  std::uint64_t charged(const Bytes& peer) const { return db->usage.count(peer) ? db->usage.at(peer).bytes : 0; }
};

TEST(ChargesOnAFullDisk, WhatARenderGrewIsOwedAgainstTheBoundTheMomentItsChargeIsRefused) {
  ChargesOnAFullDisk d;
  constexpr std::uint64_t kGrew = 30000, kLeft = ChargesOnAFullDisk::kBound - kGrew;
  d.refused(kContact, kGrew);
  EXPECT_EQ(d.charged(kContact), 0u);

  auto reply = d.reply_of(kContact);
  EXPECT_EQ(reply->room(), kLeft) << "what a merge may render is weighed without what the contact owes";
  reply->merging(testing::hash_of(3));
  EXPECT_FALSE(reply->reserve(kLeft + 1).value()) << "a merge set aside room the contact owes";
  EXPECT_TRUE(reply->reserve(kLeft).value());
  reply->merged();

  ASSERT_FALSE(d.reply_of(kContact)->over_bound(false, testing::hash_of(4)).value().has_value());
  d.refused(kContact, kLeft);
  EXPECT_TRUE(d.reply_of(kContact)->over_bound(false, testing::hash_of(4)).value().has_value())
      << "an entry was taken while the contact owes its whole bound";
}

// However the next charge of the contact comes about, the bytes owed land
// with it, once, and only when it commits.
TEST(ChargesOnAFullDisk, TheNextChargeThatCommitsCarriesWhatIsOwed) {
  const Hash root = testing::hash_of(9);
  struct Case {
    std::string name;
    std::function<void(ChargesOnAFullDisk&)> charge;  // 2000 bytes of the contact's
  };
  const std::vector<Case> cases{
      {"a render's charge", [](ChargesOnAFullDisk& d) { store_detail::charge_rendered(d.store, kContact, 0, 2000); }},
      {"a charge ahead of a render left for later",
       [&root](ChargesOnAFullDisk& d) {
         d.store.reservations->by_root[root] = {kContact, 2000};
         RenderCredit credit;
         store_detail::prepay(d.store, credit, root, kContact);
         d.store.reservations->by_root.erase(root);  // the merge ends
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChargesOnAFullDisk d;
    d.refused(kContact, 5000);
    // A charge taken back carries nothing: what it would have carried stays owed.
    d.refused(kContact, 3000);
    EXPECT_EQ(d.charged(kContact), 0u);
    EXPECT_EQ(d.room_of(kContact), ChargesOnAFullDisk::kBound - 8000);

    c.charge(d);
    EXPECT_EQ(d.charged(kContact), 8000u + 2000u) << "what the contact owed was not charged";
    EXPECT_EQ(d.room_of(kContact), ChargesOnAFullDisk::kBound - 10000) << "what was charged is still owed too";
    c.charge(d);
    EXPECT_EQ(d.charged(kContact), 8000u + 4000u) << "what was owed was charged twice";
  }
}

// What one contact owes is neither another's room nor another's charge, and
// the pulling identity's own devices, charged nothing, owe nothing.
TEST(ChargesOnAFullDisk, WhatIsOwedIsTheContactsAlone) {
  ChargesOnAFullDisk d;
  const Bytes other(32, 0x6d), third(32, 0x3a);
  d.refused(kContact, 5000);
  d.refused(other, 7000);
  const store_detail::PeerCharge own(d.store, PulledFrom{ChargesOnAFullDisk::kOwn, nullptr}, ChargesOnAFullDisk::kOwn);
  d.refused(own.payer(), 9000);

  EXPECT_EQ(d.room_of(kContact), ChargesOnAFullDisk::kBound - 5000);
  EXPECT_EQ(d.room_of(other), ChargesOnAFullDisk::kBound - 7000);
  EXPECT_EQ(d.room_of(third), ChargesOnAFullDisk::kBound);

  store_detail::charge_rendered(d.store, other, 0, 1000);
  EXPECT_EQ(d.charged(other), 8000u);
  EXPECT_EQ(d.charged(kContact), 0u) << "a contact's debt was charged to another";
  EXPECT_EQ(d.room_of(kContact), ChargesOnAFullDisk::kBound - 5000);
  EXPECT_TRUE(d.db->usage.count(ChargesOnAFullDisk::kOwn) == 0 && d.db->usage.count(Bytes{}) == 0);
}

// A refused charge sets the render's growth against its credit as one that
// commits would, and owes what is left: ds.db keeps the credit as it was
// until the debt is charged, and the credit is spent once.
TEST(ChargesOnAFullDisk, ARefusedChargeSpendsTheRendersCreditOnce) {
  ChargesOnAFullDisk d;
  const Hash root = testing::hash_of(9);
  const RenderCredit was{1500, {}, 0};
  RenderCredit credit = was;
  d.db->credits[root] = was;
  d.db->full = true;
  ::testing::internal::CaptureStderr();
  store_detail::charge_rendered(d.store, kContact, 1000, 3000, root, &credit);
  (void)::testing::internal::GetCapturedStderr();
  d.db->full = false;
  EXPECT_EQ(credit, RenderCredit{});
  EXPECT_EQ(d.db->credits[root], was);
  EXPECT_EQ(d.room_of(kContact), ChargesOnAFullDisk::kBound - 500);

  // The files grew 4000 bytes in all, 1500 of which the render's pieces freed.
  store_detail::charge_rendered(d.store, kContact, 3000, 5000, root, &credit);
  EXPECT_EQ(d.charged(kContact), 2500u);
  EXPECT_EQ(credit, RenderCredit{});
  EXPECT_EQ(d.db->credits[root], RenderCredit{});
  EXPECT_EQ(d.room_of(kContact), ChargesOnAFullDisk::kBound - 2500);
}

}  // namespace failed_charge_room
}  // namespace velk::document
