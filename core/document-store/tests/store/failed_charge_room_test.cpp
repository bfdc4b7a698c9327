// A charge whose transaction fails (a full disk: the usual reason a render failed
// in the first place) lands nothing, so it may take nothing from what the
// contact set aside either: the room stays held until a charge commits.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>

#include "../../src/store/peer_charge.h"
#include "../../src/store/render_credit.h"
#include "fakes.h"

namespace velk::document {
namespace failed_charge_room {

const Bytes kContact(32, 0x7e);
constexpr std::uint64_t kSetAside = 5000;

// Its transactions fail at their commit once the disk is full, their
// charges taken back.
struct FillingDisk : testing::FakePersistence {
  bool full = false;
  Result<std::monostate, StoreError> atomically(const AtomicBody& body) override {
    const auto was = usage;
    auto done = body();
    if (done && full) done = err(StoreError(PersistenceError::backend("disk full")));
    if (!done) usage = was;
    return done;
  }
};

// A contact whose merge of one root set aside kSetAside.
struct SetAside : ::testing::Test {
  std::shared_ptr<FillingDisk> db = std::make_shared<FillingDisk>();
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

TEST_F(SetAside, ARenderChargeThatFailsLowersNothingSetAside) {
  db->full = true;
  ::testing::internal::CaptureStderr();
  store_detail::charge_rendered(store, kContact, 1000, 3000, root);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held(), kSetAside) << "what the merge set aside was lowered by a charge that never landed";
  EXPECT_EQ(charged(), 0u);

  db->full = false;
  store_detail::charge_rendered(store, kContact, 1000, 3000, root);
  EXPECT_EQ(held(), kSetAside - 2000);
  EXPECT_EQ(charged(), 2000u);
}

}  // namespace failed_charge_room
}  // namespace velk::document
