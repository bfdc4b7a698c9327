// The phone (01) lists the tablet (02, 1100) and two devices later stolen,
// 04 (1200) and 0a (1300); 0a retitles (1400). The tablet removes 04 (2000)
// and the phone removes 0a (2100, keeping the retitle). Withheld: a listing
// of 09 signed by both stolen devices (1449), then, by 09, an entry that
// names no signer to take off but takes the phone and the tablet off: a
// $set of the list without them, or $pulls of their keys by key. 09 is
// only the stolen devices' unkept work: the phone and the tablet stay, the
// stolen devices removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing::plain_change_by_a_key_two_stolen_devices_listed {
namespace {

constexpr std::int64_t kGenesisTime = 100;

// Its own take-off by id and, in the same update, a lock of the list.
cbor::Value own_take_off_and_lock(std::uint8_t n) {
  cbor::Map update = remove_signer(n).as_map();
  for (const auto& field : write_rules_locking({"signers"}).as_map()) update.push_back(field);
  return cbor::Value::map(std::move(update));
}

struct Case {
  const char* name;
  std::vector<cbor::Value> updates;  // 09's, from 1460
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const document::SyncItem retitles = maker.edit(1400, 10, retitle("Ann 0a"));
    const std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(2)),
                                                 maker.edit(1200, 1, add_signer(4)),
                                                 maker.edit(1300, 1, add_signer(10)),
                                                 retitles,
                                                 maker.edit(2000, 2, remove_signer(4), removal_of(4)),
                                                 maker.edit(2100, 1, remove_signer(10), removal_of(10, {&retitles})),
                                                 maker.edit(2200, 1, retitle("Ann after"))};
    document::SyncItem lists_09 = maker.edit(1449, 4, add_signer(9));
    lists_09.signatures->push_back(signature_of(maker, 10));
    std::vector<document::SyncItem> thiefs{lists_09};
    for (std::size_t k = 0; k < c.updates.size(); ++k) {
      thiefs.push_back(maker.edit(1460 + static_cast<std::int64_t>(k), 9, c.updates[k]));
    }
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{4, 2000}, {10, 2100}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

TEST(PlainChangeByAKeyTwoStolenDevicesListed, ThePhoneAndTheTabletStay) {
  std::vector<Case> cases;
  cases.push_back({"09 pulls the phone's and the tablet's keys", {}});
  cases.back().updates.push_back(pull_by_key(1));
  cases.back().updates.push_back(pull_by_key(2));
  cases.push_back({"09 sets the list", {}});
  cases.back().updates.push_back(set_signer_list({4, 10, 9}));
  check_cases(cases);
}

// The same with a lock of the list by 09. Disabled: fails today: a change
// of the write rules is not passed over in a trial (see
// PlainChangeByTwoStolenDevices.DISABLED_ALockByBothHoldsOffNeitherRemoval).
TEST(PlainChangeByAKeyTwoStolenDevicesListed, DISABLED_ALockHoldsOffNeitherRemoval) {
  std::vector<Case> cases;
  cases.push_back({"09 locks the signer list", {}});
  cases.back().updates.push_back(write_rules_locking({"signers"}));
  cases.push_back({"09 takes itself off and locks the list in one entry", {}});
  cases.back().updates.push_back(own_take_off_and_lock(9));
  check_cases(cases);
}

}  // namespace
}  // namespace velk::dashboard::testing::plain_change_by_a_key_two_stolen_devices_listed
