// The phone (01) lists the tablet (02, 1100) and two devices later stolen,
// 04 (1200) and 0a (1300); 0a retitles (1400). The tablet removes 04 (2000)
// and the phone removes 0a (2100, keeping its retitle). The thieves
// withhold a listing of 09 signed by both stolen devices (1449), which no
// removal keeps, and 09's removals of both removers: of the phone (1462)
// and of the tablet (1463), or of both in one entry. 09 is only the stolen
// devices' unkept work, so it is never a signer and its removals remove
// nobody: the phone and the tablet stay. Each honest removal, tried while
// the other is undecided, finds 09 listed by the other stolen device and
// its own signer taken off; neither stands first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::key_listed_by_two_stolen_devices_removes_both_removers {
namespace {

constexpr std::int64_t kGenesisTime = 100;

std::vector<std::pair<std::string, cbor::Value>> removal_of_both(std::uint8_t a, std::uint8_t b,
                                                                 const std::vector<const document::SyncItem*>& kept) {
  auto notes = removal_of(a, kept);
  cbor::Array ids = notes[0].second.as_array();
  ids.push_back(cbor::Value::bytes(signer_id(b)));
  notes[0].second = cbor::Value::array(std::move(ids));
  return notes;
}

// The honest history with the thieves' entries, 09 listed by `listers`.
void expect_the_removers_stay(const std::vector<std::uint8_t>& listers) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_tablet = maker.edit(1100, 1, add_signer(2));
  const document::SyncItem retitles = maker.edit(1400, 10, retitle("Ann 0a"));
  const std::vector<document::SyncItem> honest{lists_tablet,
                                               maker.edit(1200, 1, add_signer(4)),
                                               maker.edit(1300, 1, add_signer(10)),
                                               retitles,
                                               maker.edit(2000, 2, remove_signer(4), removal_of(4)),
                                               maker.edit(2100, 1, remove_signer(10), removal_of(10, {&retitles}))};
  for (const bool one_entry : {false, true}) {
    std::string name = std::string(one_entry ? "one removal of both" : "two removals") + "; 09 listed by";
    for (const std::uint8_t n : listers) name += " " + std::to_string(n);
    SCOPED_TRACE(name);
    document::SyncItem lists_09 = maker.edit(1449, listers.front(), add_signer(9));
    if (listers.size() > 1) lists_09.signatures->push_back(signature_of(maker, listers.back()));
    std::vector<document::SyncItem> thiefs{lists_09};
    if (one_entry) {
      thiefs.push_back(maker.edit(1462, 9, set_signer_list({4, 10, 9}), removal_of_both(1, 2, {&lists_tablet, &retitles})));
    } else {
      thiefs.push_back(maker.edit(1462, 9, remove_signer(1), removal_of(1, {&lists_tablet, &retitles})));
      thiefs.push_back(maker.edit(1463, 9, remove_signer(2), removal_of(2, {&lists_tablet, &retitles})));
    }
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{4, 2000}, {10, 2100}});
      for (std::size_t k = 1; k < thiefs.size(); ++k) {
        EXPECT_TRUE(device.history().passed_over.contains(thiefs[k].hash)) << k;
      }
    });
  }
}


TEST(KeyListedByTwoStolenDevicesRemovesBothRemovers, ItsRemovalsChangeNothing) { expect_the_removers_stay({4, 10}); }

TEST(KeyListedByTwoStolenDevicesRemovesBothRemovers, ListedByOneItsRemovalsChangeNothing) {
  expect_the_removers_stay({4});
}

}  // namespace
}  // namespace velk::dashboard::testing::key_listed_by_two_stolen_devices_removes_both_removers

