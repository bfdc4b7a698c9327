// The phone (01) lists the tablet (02, 1050) and 04 (1100), later stolen.
// 04's thief withholds its listing of a key of its own, 09 (1200), 04's
// removal of the phone (1350, keeping the phone's listings), and 09's
// removal of 04 (1400), keeping 09's listing and 04's removal of the
// phone. The tablet, which saw none of it, removes 04 (2000). Nothing in
// the entries tells 09 from a device 04 enrolled honestly, after removing
// a lost phone, that then removed 04: a removal keeps what it keeps, so
// the phone is off while 09's removal stands. The tablet, senior to 09,
// removes it once it shows, and the phone comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::withheld_key_keeping_a_removal_of_the_phone {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  bool with_09s_removal;
  bool tablet_removes_09;
  std::initializer_list<std::uint8_t> listed;
};

TEST(WithheldKeyKeepingARemovalOfThePhone, CountsUntilTheTabletRemovesTheKey) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_tablet = maker.edit(1050, 1, add_signer(2));
  const document::SyncItem lists_04 = maker.edit(1100, 1, add_signer(4));
  const document::SyncItem lists_09 = maker.edit(1200, 4, add_signer(9));
  const document::SyncItem removes_phone =
      maker.edit(1350, 4, remove_signer(1), removal_of(1, {&lists_04, &lists_tablet}));
  const document::SyncItem keeps_it = maker.edit(1400, 9, remove_signer(4), removal_of(4, {&lists_09, &removes_phone}));
  const Case cases[] = {
      {"without 09's removal", false, false, {1, 2}},
      {"09's removal keeping it", true, false, {2, 9}},
      {"the tablet removes 09 once it shows", true, true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<document::SyncItem> honest{lists_tablet, lists_04,
                                           maker.edit(2000, 2, remove_signer(4), removal_of(4))};
    if (c.tablet_removes_09) honest.push_back(maker.edit(2500, 2, remove_signer(9), removal_of(9)));
    std::vector<document::SyncItem> thiefs{lists_09, removes_phone};
    if (c.with_09s_removal) thiefs.push_back(keeps_it);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids(c.listed)));
      EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids(c.listed)));
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::withheld_key_keeping_a_removal_of_the_phone
