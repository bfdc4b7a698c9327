// A stolen device's thief lists a key of its own (09) and withholds it; the
// phone's removal of the device keeps nothing of it. A withheld removal of
// that device which keeps the listing of 09, signed by 09 (alone, or beside
// a stolen device), must keep nothing: 09 is only the stolen device's
// unkept work, so its signature counts for nothing and it is never listed.
// Else 09 holds itself listed, and one more entry of its removes the phone.
// Disabled: fails today (older than the retry rule): 09 ends listed, and
// with its removal of the phone the identity's only signer. The controls
// pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_keeping_the_listing_of_its_cosigner {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  std::uint8_t by;  // the signer of the removal of 04
  std::int64_t at;
  bool cosigned_by_09;
};

// The phone (01) lists 04 (1100) and 0a (1200), removes 04 (1400) keeping
// nothing, and removes 0a (2000); 04's thief lists 09 (1305) and withholds
// it with a removal of 04 keeping that listing.
void expect_no_key_listed(const Case& c) {
  SCOPED_TRACE(c.name);
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(4)), maker.edit(1200, 1, add_signer(10)),
                                               maker.edit(1400, 1, remove_signer(4), removal_of(4)),
                                               maker.edit(2000, 1, remove_signer(10), removal_of(10))};
  const document::SyncItem lists_09 = maker.edit(1305, 4, add_signer(9));
  document::SyncItem keeps_09 = maker.edit(c.at, c.by, remove_signer(4), removal_of(4, {&lists_09}));
  if (c.cosigned_by_09) keeps_09.signatures->push_back(signature_of(maker, 9));
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, {lists_09, keeps_09}, [&](const IdentityLog& device) {
    expect_ends_with(device, {1}, {{4, 1400}, {10, 2000}});
    EXPECT_FALSE(device.history().signers.contains(signer_id(9)));
  });
}

TEST(RemovalKeepingTheListingOfItsCosigner, DISABLED_ListsNoKey) {
  for (const Case& c : {Case{"09 alone removes 04", 9, 1350, false},
                        Case{"0a removes 04, cosigned by 09", 10, 1533, true},
                        Case{"04 removes itself before its removal, cosigned by 09", 4, 1350, true},
                        Case{"04 removes itself after its removal, cosigned by 09", 4, 1500, true}}) {
    expect_no_key_listed(c);
  }
}

// The control: the same removals without 09's signature.
TEST(RemovalKeepingTheListingOfItsCosigner, WithoutItsSignatureListsNoKey) {
  for (const Case& c : {Case{"0a removes 04", 10, 1533, false},
                        Case{"04 removes itself before its removal", 4, 1350, false}}) {
    expect_no_key_listed(c);
  }
}

// The phone (01) lists 04 (1100), removes it (1400) and retitles (2500).
// 04's thief withholds its listing of 09 (1305) and 09's removal of the
// phone (3000), with (or, the control, without) 04's removal of itself
// after its removal (1500), keeping the listing, cosigned by 09.
void expect_the_phone_stays(bool with_the_keeper) {
  SCOPED_TRACE(with_the_keeper ? "with the keeper" : "without the keeper");
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(4)),
                                               maker.edit(1400, 1, remove_signer(4), removal_of(4)),
                                               maker.edit(2500, 1, retitle("Ann's own"))};
  const document::SyncItem lists_09 = maker.edit(1305, 4, add_signer(9));
  document::SyncItem keeps_09 = maker.edit(1500, 4, remove_signer(4), removal_of(4, {&lists_09}));
  keeps_09.signatures->push_back(signature_of(maker, 9));
  std::vector<document::SyncItem> thiefs{lists_09, maker.edit(3000, 9, remove_signer(1), removal_of(1))};
  if (with_the_keeper) thiefs.push_back(keeps_09);
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
    expect_ends_with(device, {1}, {{4, 1400}});
    EXPECT_EQ(device.name(), "Ann's own");
  });
}

TEST(RemovalKeepingTheListingOfItsCosigner, DISABLED_LetsNoKeyRemoveThePhone) { expect_the_phone_stays(true); }

TEST(RemovalKeepingTheListingOfItsCosigner, WithoutTheKeeperNoKeyRemovesThePhone) { expect_the_phone_stays(false); }

// The phone (01) lists the tablet (02, 1100), which lists 04 (1200); 04
// retitles (1300) and the tablet removes it (2900), keeping the retitle.
// 04's thief withholds its listing of 09 (1381) and one entry of 09's
// (1397) that takes the phone and 04 off, keeping that listing: 09 is only
// 04's unkept work, so the phone stays. Signed by 04 instead (the
// control), the entry is 04's unkept work and changes nothing.
void expect_the_phone_and_tablet_stay(std::uint8_t signer) {
  SCOPED_TRACE(signer == 9 ? "signed by 09" : "signed by 04");
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_tablet = maker.edit(1100, 1, add_signer(2));
  const document::SyncItem lists_04 = maker.edit(1200, 2, add_signer(4));
  const document::SyncItem retitles = maker.edit(1300, 4, retitle("Ann 04"));
  const std::vector<document::SyncItem> honest{lists_tablet, lists_04, retitles,
                                               maker.edit(2900, 2, remove_signer(4), removal_of(4, {&retitles}))};
  const document::SyncItem lists_09 = maker.edit(1381, 4, add_signer(9));
  auto notes = removal_of(1, {&lists_tablet, &lists_04, &retitles, &lists_09});
  notes[0].second = cbor::Value::array({cbor::Value::bytes(signer_id(1)), cbor::Value::bytes(signer_id(4))});
  const document::SyncItem removes_phone =
      maker.edit(1397, signer, signers_op("$set", cbor::Value::array({signer_element(2)})), std::move(notes));
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, {lists_09, removes_phone}, [&](const IdentityLog& device) {
    expect_ends_with(device, {1, 2}, {{4, 2900}});
    EXPECT_EQ(device.name(), "Ann 04");
  });
}

TEST(RemovalKeepingTheListingOfItsCosigner, DISABLED_TakesThePhoneOffWithNoOtherEntry) { expect_the_phone_and_tablet_stay(9); }

TEST(RemovalKeepingTheListingOfItsCosigner, SignedByTheStolenDeviceTakesNothingOff) {
  expect_the_phone_and_tablet_stay(4);
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_keeping_the_listing_of_its_cosigner
