// The phone (01) lists the tablet (02, 900), the old device (05, 950), the
// laptop (03, 1000) and the new device (06, 1050); the laptop retitles
// (1100). Both the old device and the laptop are stolen. The tablet removes
// the old device (2000, keeping nothing); the new device removes the laptop
// (4000, keeping the retitle). Withheld by the thieves: a $set of the list
// to the two stolen devices, signed by both, that names nobody, beside
// other work of theirs. Each honest removal passes over the signature of
// the device it removes, so together they pass over all of it: every
// device ends with the phone, the tablet and the new device.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "old_device_and_laptop_stolen.h"

namespace velk::dashboard::testing::two_stolen_devices_set_the_list_to_themselves {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  std::function<std::vector<document::SyncItem>(const IdentityLog& maker)> thiefs;
};

document::SyncItem by_both(const IdentityLog& maker, std::int64_t time, const cbor::Value& update,
                           const std::vector<std::pair<std::string, cbor::Value>>& notes = {}) {
  document::SyncItem item = maker.edit(time, 5, update, notes);
  item.signatures->push_back(signature_of(maker, 3));
  return item;
}

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    offer_with_thiefs_entries_first_and_last(kGenesisTime, old_device_and_laptop_removed(maker), c.thiefs(maker),
                                             expect_only_the_stolen_devices_removed);
  }
}

TEST(TwoStolenDevicesSetTheListToThemselves, BothHonestRemovalsStand) {
  check_cases({
      {"their removal of the tablet (1500), the $set at 3999",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{by_both(maker, 1500, remove_signer(2), removal_of(2)),
                                                by_both(maker, 3999, set_signer_list({5, 3}))};
       }},
      {"their removal of the tablet (6000), the $set at 3500",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{by_both(maker, 6000, remove_signer(2), removal_of(2)),
                                                by_both(maker, 3500, set_signer_list({5, 3}))};
       }},
      {"the laptop's listing of 09 (1400), its retitle naming 09 removed (1501), the $set at 1500",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1400, 3, add_signer(9)),
                                                maker.edit(1501, 3, retitle("thief idle"), removal_of(9)),
                                                by_both(maker, 1500, set_signer_list({5, 3}))};
       }},
  });
}

// The same beside the laptop's own removal of the tablet, dated before the
// new device's removal of the laptop. The laptop, senior to the new device,
// ranks its removal first and may stand by the $set it co-signed; the new
// device's removal, passing over the laptop's signature, gives the tablet's
// removal back.
TEST(TwoStolenDevicesSetTheListToThemselves, BesideTheLaptopsRemovalOfTheTablet) {
  check_cases({
      {"the $set at 1049, the laptop's removal of the tablet at 3500",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{by_both(maker, 1049, set_signer_list({5, 3})),
                                                maker.edit(3500, 3, remove_signer(2), removal_of(2))};
       }},
      {"the laptop's removal of the tablet at 3499, the $set at 3500",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(3499, 3, remove_signer(2), removal_of(2)),
                                                by_both(maker, 3500, set_signer_list({5, 3}))};
       }},
  });
}

}  // namespace
}  // namespace velk::dashboard::testing::two_stolen_devices_set_the_list_to_themselves
