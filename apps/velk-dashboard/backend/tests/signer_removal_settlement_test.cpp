// Removals beside the exhaustive search's world (identity_rule_search_test.cpp):
// a second removal of one signer, a removal written by an earlier Velk, a
// signer whose first listing a removal passes over, and two removals that
// each count. Each case is taken by a store, entry by entry, as from peers.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"
#include "velk/dashboard/signers_from_log.h"

namespace velk::dashboard::testing {
namespace {

// Two signers remove each other: the one listed longer, by its first
// listing in the history as the removals settled before leave it, stays.
// Here the tablet (02) was first listed by the laptop (03) at 1200, an entry
// the phone's removal of the laptop passes over; the phone listed it again
// at 2000. The desktop (04) has been listed since 1500, so it is the one
// listed longer once the phone's removal is settled, and it stays, whichever
// of the two dates its removal first.
TEST(SignerRemovalSettlement, AMutualRemovalIsSettledByTheListingTheSettledRemovalsLeave) {
  for (const bool desktop_first : {true, false}) {
    SCOPED_TRACE(desktop_first ? "the desktop's removal dated first" : "the tablet's removal dated first");
    IdentityLog log(1000, {signer_element(1)});
    const auto adds_laptop = log.edit(1100, 1, add_signer(3));
    const auto laptop_adds_tablet = log.edit(1200, 3, add_signer(2));
    const auto adds_desktop = log.edit(1500, 1, add_signer(4));
    const auto adds_tablet = log.edit(2000, 1, signers_op("$addToSet", signer_element(2)));
    const auto removes_laptop = log.edit(4000, 1, remove_signer(3), removal_of(3, {}));
    const auto desktop_removes_tablet =
        log.edit(desktop_first ? 5000 : 5001, 4, remove_signer(2), removal_of(2, {}));
    const auto tablet_removes_desktop =
        log.edit(desktop_first ? 5001 : 5000, 2, remove_signer(4), removal_of(4, {}));
    for (const auto* item : {&adds_laptop, &laptop_adds_tablet, &adds_desktop, &adds_tablet, &removes_laptop,
                             &desktop_removes_tablet, &tablet_removes_desktop}) {
      log.take(*item);
    }
    EXPECT_EQ(current_signers(log), signer_ids({1, 4}));
    EXPECT_EQ(log.listed(), signer_ids({1, 4}));
  }
}

// The phone (01) removed the laptop (03) at 4000 with an earlier Velk: its
// removal names nothing. The thief holding the laptop dates an entry back
// to 3000 that adds a key of its own (09), and may then remove the phone
// with that key. A removed signer never changes the identity document
// again, whatever it dates: 09 is never Ann's signer, and the phone stays.
TEST(SignerRemovalSettlement, ARemovalByAnEarlierVelkKeepsNoEntryTheRemovedDeviceDatesBack) {
  for (const bool removes_phone : {false, true}) {
    SCOPED_TRACE(removes_phone ? "09 then removes the phone" : "09 only added");
    IdentityLog log(1000, {signer_element(1)});
    const auto adds_laptop = log.edit(1100, 1, add_signer(3));
    const auto removes_laptop = log.edit(4000, 1, remove_signer(3));
    const auto backdated = log.edit(3000, 3, add_signer(9));
    const auto takeover = log.edit(6000, 9, remove_signer(1), removal_of(1, {&adds_laptop}));
    log.take(adds_laptop);
    log.take(removes_laptop);
    log.take(backdated);
    if (removes_phone) log.take(takeover);
    EXPECT_EQ(current_signers(log), signer_ids({1}));
    EXPECT_EQ(log.listed(), signer_ids({1}));
  }
}

// The laptop (03) added the desktop (04) before it was lost. The phone saw
// that and removes the laptop keeping it; the tablet, which had not seen it,
// removes the laptop too, a little later. The desktop is an honest signer
// the phone's settled removal kept, and no mutual removal is at stake: it
// stays a signer.
TEST(SignerRemovalSettlement, ASecondRemovalOfTheSameDeviceLosesNoSignerTheFirstKept) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto adds_laptop = log.edit(1100, 1, add_signer(3));
  const auto laptop_adds_desktop = log.edit(2000, 3, add_signer(4));
  const auto phone_removes = log.edit(4000, 1, remove_signer(3), removal_of(3, {&laptop_adds_desktop}));
  const auto tablet_removes = log.edit(4100, 2, remove_signer(3), removal_of(3, {}));
  for (const auto* item : {&adds_laptop, &laptop_adds_desktop, &phone_removes}) log.take(*item);
  ASSERT_EQ(log.listed(), signer_ids({1, 2, 4}));
  log.take(tablet_removes);
  EXPECT_EQ(current_signers(log), signer_ids({1, 2, 4}));
  EXPECT_EQ(log.listed(), signer_ids({1, 2, 4}));
}

// A signer is always left. The phone (01) adds 05, 05 adds 06, the phone
// adds 07. 07 removes the phone at 1500, keeping only "the phone adds 07"
// (its device never saw "the phone adds 05"). 06, listed before 07, removes
// 07 and the phone at 2000 (setting the list to 05 and 06), keeping both of
// the phone's additions and 07's removal. 06's removal is settled first and counts; 07's, settled next,
// counts too and passes over "the phone adds 05", so 06 was never listed.
// Replayed, the two removals together take the last signer off the list.
TEST(SignerRemovalSettlement, TwoSettledRemovalsLeaveASigner) {
  IdentityLog log(1000, {signer_element(1)});
  const auto adds_05 = log.edit(1000, 1, add_signer(5));
  const auto adds_06 = log.edit(1100, 5, add_signer(6));
  const auto adds_07 = log.edit(1200, 1, add_signer(7));
  const auto removes_phone = log.edit(1500, 7, remove_signer(1), removal_of(1, {&adds_07}));
  cbor::Array kept;
  for (const auto* item : {&adds_05, &adds_07, &removes_phone}) {
    kept.push_back(cbor::Value::bytes(Bytes(item->hash.bytes().begin(), item->hash.bytes().end())));
  }
  const auto removes_07_and_phone =
      log.edit(2000, 6, signers_op("$set", cbor::Value::array({signer_element(5), signer_element(6)})),
               {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(7)), cbor::Value::bytes(signer_id(1))})},
                {kKeptEntries, cbor::Value::array(std::move(kept))}});
  for (const auto* item : {&adds_05, &adds_06, &adds_07, &removes_phone, &removes_07_and_phone}) log.take(*item);
  EXPECT_FALSE(current_signers(log).empty()) << "no signer is left";
  EXPECT_FALSE(log.listed().empty()) << "the document lists no signer";
}

// Two stolen devices, each removed by the phone in an entry of its own. The
// laptop's thief removes the phone dated 1500; the tablet's locks the signer
// list dated 3999. Tried alone, the phone's removal of the laptop is
// refused by the lock, and its removal of the tablet finds the phone
// removed by the laptop's entry: each passes over only what stands against
// the other. Tried together they stand, and the phone stays, in any order.
TEST(SignerRemovalSettlement, ASignersRemovalsThatStandOnlyTogetherAreSettledTogether) {
  const IdentityLog maker(1000, {signer_element(1)});
  const auto adds_laptop = maker.edit(1100, 1, add_signer(3));
  const auto adds_tablet = maker.edit(1200, 1, add_signer(2));
  const auto laptop_removes_phone = maker.edit(1500, 3, remove_signer(1), removal_of(1, {}));
  const auto tablet_locks = maker.edit(3999, 2, write_rules_locking({"signers"}));
  const auto removes_laptop = maker.edit(4000, 1, remove_signer(3), removal_of(3, {}));
  const auto removes_tablet = maker.edit(4100, 1, remove_signer(2), removal_of(2, {}));
  for (const bool thieves_first : {true, false}) {
    SCOPED_TRACE(thieves_first ? "the thieves' entries first" : "the phone's removals first");
    const IdentityLog log(1000, {signer_element(1)});
    log.take(adds_laptop);
    log.take(adds_tablet);
    for (const auto* item : thieves_first ? std::vector{&laptop_removes_phone, &tablet_locks, &removes_laptop, &removes_tablet}
                                          : std::vector{&removes_laptop, &removes_tablet, &laptop_removes_phone, &tablet_locks}) {
      log.take(*item);
    }
    EXPECT_EQ(current_signers(log), signer_ids({1}));
    EXPECT_EQ(log.listed(), signer_ids({1}));
  }
}

// A turn is one signer's, listed or not. The phone adds the laptop (03) and
// the tablet (02), whose thieves lock the signer list dated 2500 and 2600;
// the phone then adds 05 and 06, refused by the locks, so neither is ever
// listed. 05 removes the laptop, 06 the tablet: each stands only once the
// other's passes over the other lock, and two signers' removals are not
// settled together. The phone's removals of both, standing together, are.
TEST(SignerRemovalSettlement, RemovalsOfTwoSignersNeverListedAreNotSettledTogether) {
  const IdentityLog log(1000, {signer_element(1)});
  log.take(log.edit(1100, 1, add_signer(3)));
  log.take(log.edit(1200, 1, add_signer(2)));
  log.take(log.edit(2500, 3, write_rules_locking({"signers"})));
  log.take(log.edit(2600, 2, write_rules_locking({"signers"})));
  log.take(log.edit(3000, 1, add_signer(5)));
  log.take(log.edit(3100, 1, add_signer(6)));
  log.take(log.edit(4000, 5, remove_signer(3), removal_of(3, {})));
  log.take(log.edit(4100, 6, remove_signer(2), removal_of(2, {})));
  EXPECT_EQ(current_signers(log), signer_ids({1, 2, 3}));
  EXPECT_EQ(log.listed(), signer_ids({1, 2, 3}));
  log.take(log.edit(4200, 1, remove_signer(3), removal_of(3, {})));
  log.take(log.edit(4300, 1, remove_signer(2), removal_of(2, {})));
  EXPECT_EQ(current_signers(log), signer_ids({1, 5, 6}));
  EXPECT_EQ(log.listed(), signer_ids({1, 5, 6}));
}

}  // namespace
}  // namespace velk::dashboard::testing
