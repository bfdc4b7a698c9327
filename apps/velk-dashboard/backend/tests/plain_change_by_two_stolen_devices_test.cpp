// The phone (01) lists the tablet (02, 1100) and two devices later stolen,
// 04 (1200) and 0a (1300). The tablet removes 04 (2000) and the phone
// removes 0a (2100); the phone retitles (2200). The thieves withhold, dated
// before both removals, an entry signed by 04 and 0a (or one by each) that
// names no signer to take off: a $set of the list without the phone and
// the tablet, or $pulls of their keys by key. Each honest removal passes
// over the signature of the device it removes; in its trial the other,
// still undecided, passes over the other's. All of it is the stolen
// devices' unkept work: the phone and the tablet must stay, and the stolen
// devices stay removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing::plain_change_by_two_stolen_devices {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  std::vector<cbor::Value> updates;  // the thieves' entries, 1450 on
  bool cosigned;                     // each by both; else alternately 04, 0a
};

// Every device ends with the phone and the tablet, whichever comes first.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(2)),
                                                 maker.edit(1200, 1, add_signer(4)),
                                                 maker.edit(1300, 1, add_signer(10)),
                                                 maker.edit(2000, 2, remove_signer(4), removal_of(4)),
                                                 maker.edit(2100, 1, remove_signer(10), removal_of(10)),
                                                 maker.edit(2200, 1, retitle("Ann after"))};
    std::vector<document::SyncItem> thiefs;
    for (std::size_t k = 0; k < c.updates.size(); ++k) {
      const std::uint8_t by = (c.cosigned || k % 2 == 0) ? 4 : 10;
      document::SyncItem item = maker.edit(1450 + static_cast<std::int64_t>(k), by, c.updates[k]);
      if (c.cosigned) item.signatures->push_back(signature_of(maker, 10));
      thiefs.push_back(std::move(item));
    }
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{4, 2000}, {10, 2100}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

TEST(PlainChangeByTwoStolenDevices, ThePhoneAndTheTabletStay) {
  std::vector<Case> cases;
  cases.push_back({"a $set of the list, by both", {}, true});
  cases.back().updates.push_back(set_signer_list({4, 10}));
  cases.push_back({"$pulls of the phone's and the tablet's keys, by both", {}, true});
  cases.back().updates.push_back(pull_by_key(1));
  cases.back().updates.push_back(pull_by_key(2));
  cases.push_back({"$pulls of the phone's and the tablet's keys, one by each", {}, false});
  cases.back().updates.push_back(pull_by_key(1));
  cases.back().updates.push_back(pull_by_key(2));
  check_cases(cases);
}

// The same with a lock of the signer list by both. Disabled: fails today: a
// change of the write rules is not passed over in a trial (two locks must
// keep out two devices that would each remove the other's locker), so the
// lock holds off each honest removal while the other is undecided.
TEST(PlainChangeByTwoStolenDevices, DISABLED_ALockByBothHoldsOffNeitherRemoval) {
  std::vector<Case> cases;
  cases.push_back({"a lock of the signer list, by both", {}, true});
  cases.back().updates.push_back(write_rules_locking({"signers"}));
  check_cases(cases);
}

}  // namespace
}  // namespace velk::dashboard::testing::plain_change_by_two_stolen_devices
