// A stolen device's thief lists a key of its own (09) and withholds it; the
// phone's removal of the device keeps nothing of it. A withheld removal of
// that device, or a take-off of it, which keeps the listing of 09 but is
// signed by stolen devices alone keeps nothing: their signatures count for
// nothing there, so 09 is never listed, and its removal of the phone
// removes nobody.
// Signed by 09 itself, such a removal is what an honest device the stolen
// one enrolled writes beside a removal by a device that had not seen the
// enrolment, and 09 then keeps its listing as that device must
// (honest_device_enrolled_by_the_stolen_one_test.cpp): the entries cannot
// tell the two apart.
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
  const document::SyncItem keeps_09 = maker.edit(c.at, c.by, remove_signer(4), removal_of(4, {&lists_09}));
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, {lists_09, keeps_09}, [&](const IdentityLog& device) {
    expect_ends_with(device, {1}, {{4, 1400}, {10, 2000}});
    EXPECT_FALSE(device.history().signers.contains(signer_id(9)));
  });
}

TEST(RemovalKeepingTheListingOfItsCosigner, SignedByStolenDevicesListsNoKey) {
  for (const Case& c : {Case{"0a removes 04", 10, 1533}, Case{"04 removes itself before its removal", 4, 1350}}) {
    expect_no_key_listed(c);
  }
}

// The phone (01) lists 04 (1100), removes it (1400) and retitles (2500).
// 04's thief withholds its listing of 09 (1305) and 09's removal of the
// phone (3000).
TEST(RemovalKeepingTheListingOfItsCosigner, AnUnkeptKeyRemovesNobody) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(4)),
                                               maker.edit(1400, 1, remove_signer(4), removal_of(4)),
                                               maker.edit(2500, 1, retitle("Ann's own"))};
  const std::vector<document::SyncItem> thiefs{maker.edit(1305, 4, add_signer(9)),
                                               maker.edit(3000, 9, remove_signer(1), removal_of(1))};
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
    expect_ends_with(device, {1}, {{4, 1400}});
    EXPECT_EQ(device.name(), "Ann's own");
  });
}

// The phone (01) lists the tablet (02, 1100), which lists 04 (1200); 04
// retitles (1300) and the tablet removes it (2900), keeping the retitle.
// 04's thief withholds its listing of 09 (1381) and one entry of its own
// (1397) that takes the phone and 04 off, keeping that listing: 04's
// unkept work, it changes nothing.
TEST(RemovalKeepingTheListingOfItsCosigner, SignedByTheStolenDeviceTakesNothingOff) {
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
      maker.edit(1397, 4, signers_op("$set", cbor::Value::array({signer_element(2)})), std::move(notes));
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, {lists_09, removes_phone}, [&](const IdentityLog& device) {
    expect_ends_with(device, {1, 2}, {{4, 2900}});
    EXPECT_EQ(device.name(), "Ann 04");
  });
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_keeping_the_listing_of_its_cosigner
