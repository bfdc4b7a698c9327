// The phone (01) lists 04 (1100) and 0a (1200); 0a retitles (1300). The
// phone removes 04 (2400) and 0a (4000, keeping its retitle), and retitles
// (4100). The thieves of 04 and 0a withhold: 04 removes the phone (1335);
// 04 and 0a together remove 04 (1356), keeping the phone's listing of 04
// and 04's removal of the phone; and 0a signs a copy of the phone's removal
// of 04. Found by a random search (withheld_take_offs_random_histories);
// also with 0a's removal of the phone (1325) and its listing of 04 (1375).
// All of it is the stolen devices' unkept work: the phone stays the
// identity's only signer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::two_stolen_devices_keep_a_removal_of_the_phone {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  std::vector<document::SyncItem> thiefs;
};

// Offers the honest history with each case's withheld entries (`pick`
// chooses them from the five) and checks the phone stays.
template <typename Pick>
void expect_the_phone_stays(Pick pick) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_04 = maker.edit(1100, 1, add_signer(4));
  const document::SyncItem lists_0a = maker.edit(1200, 1, add_signer(10));
  const document::SyncItem retitles_0a = maker.edit(1300, 10, retitle("Ann 0a"));
  const document::SyncItem removes_04 = maker.edit(2400, 1, remove_signer(4), removal_of(4));
  const std::vector<document::SyncItem> honest{lists_04, lists_0a, retitles_0a, removes_04,
                                               maker.edit(4000, 1, remove_signer(10), removal_of(10, {&retitles_0a})),
                                               maker.edit(4100, 1, retitle("Ann after"))};
  const document::SyncItem t1 = maker.edit(1335, 4, remove_signer(1), removal_of(1, {&lists_0a, &retitles_0a}));
  document::SyncItem t2 = maker.edit(1356, 4, remove_signer(4), removal_of(4, {&lists_04, &t1}));
  t2.signatures->push_back(signature_of(maker, 10));
  const document::SyncItem t3 = maker.edit(1375, 10, add_signer(4));
  document::SyncItem copy = removes_04;
  copy.signatures->push_back(signature_of(maker, 10));
  const document::SyncItem t5 =
      maker.edit(1325, 10, remove_signer(1), removal_of(1, {&lists_04, &lists_0a, &retitles_0a, &t3}));
  for (const Case& c : pick(t1, t2, t3, copy, t5)) {
    SCOPED_TRACE(c.name);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, c.thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1}, {{4, 2400}, {10, 4000}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}


TEST(TwoStolenDevicesKeepARemovalOfThePhone, ThePhoneStays) {
  expect_the_phone_stays([](const auto& t1, const auto& t2, const auto& t3, const auto& copy, const auto& t5) {
    return std::vector<Case>{{"the removal of the phone, its keeper and the copy", {t1, t2, copy}},
                             {"all five", {t1, t2, t3, copy, t5}}};
  });
}

// The control: without any one of the three, the phone stays.
TEST(TwoStolenDevicesKeepARemovalOfThePhone, WithoutOneOfTheThreeThePhoneStays) {
  expect_the_phone_stays([](const auto& t1, const auto& t2, const auto& t3, const auto& copy, const auto& t5) {
    return std::vector<Case>{{"without the copy", {t1, t2, t3, t5}},
                             {"without 04's removal of the phone", {t2, t3, copy, t5}},
                             {"without the removal of 04", {t1, t3, copy, t5}}};
  });
}

}  // namespace
}  // namespace velk::dashboard::testing::two_stolen_devices_keep_a_removal_of_the_phone
