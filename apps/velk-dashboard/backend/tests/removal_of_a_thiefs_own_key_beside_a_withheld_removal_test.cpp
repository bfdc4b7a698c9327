// The history of the withheld-removal case: the phone (01) lists the tablet
// (02, 900) and the laptop (03, 1000); the laptop retitles (1100). The
// phone removes the tablet (2000) and lists it again (3000); the tablet
// removes the laptop (4000), keeping its retitle, and lists a new device
// (04, 5000). The laptop's thief withholds a removal of the phone (2500)
// and, instead of naming an id no entry lists, first lists a key of its
// own (12) in an entry the tablet's removal does not keep, then removes
// that key. Every entry of the thief's is an unkept entry of a removed
// signer, so none of them may change a settled removal: 01, 02 and 04
// listed, the laptop removed at 4000, as the removal of the phone alone
// leaves it. The controls: the listing and the removal of the key without
// the removal of the phone, and the listing beside the removal of the phone
// alone. The same holds where the thief's removal that stands first takes
// off nobody listed: it removes the tablet, which the phone took off already.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_of_a_thiefs_own_key_beside_a_withheld_removal {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalOfAThiefsOwnKeyBesideAWithheldRemoval, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest = TabletListedAgain(maker).honest;
  const document::SyncItem removes_phone = maker.edit(2500, 3, remove_signer(1), removal_of(1));
  struct Case {
    const char* name;
    std::int64_t lists_at;
    std::int64_t removes_at;
    bool pulls;  // the removal takes the key off the list too, not only names it
    bool removes_phone = true;  // the withheld removal of the phone comes too
    bool removes_own = true;    // the key's removal comes too
  };
  for (const Case& c : {Case{"listed at 1200, named at 1999", 1200, 1999, false},
                        Case{"listed at 1200, named at 3999", 1200, 3999, false},
                        Case{"listed at 1200, pulled at 1999", 1200, 1999, true},
                        Case{"listed at 1200, pulled at 3999", 1200, 3999, true},
                        Case{"listed at 3500, pulled at 3999", 3500, 3999, true},
                        Case{"control: listed at 1200, pulled at 1999, the phone not removed", 1200, 1999, true, false},
                        Case{"control: listed at 1200, not removed", 1200, 1999, true, true, false}}) {
    SCOPED_TRACE(c.name);
    const document::SyncItem lists_own = maker.edit(c.lists_at, 3, add_signer(12));
    const document::SyncItem removes_own =
        maker.edit(c.removes_at, 3, c.pulls ? remove_signer(12) : retitle("thief idle"), removal_of(12));
    std::vector<document::SyncItem> thiefs{lists_own};
    if (c.removes_phone) thiefs.push_back(removes_phone);
    if (c.removes_own) thiefs.push_back(removes_own);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs,
                                             [](const IdentityLog& device) {
                                               expect_ends_with(device, {1, 2, 4}, {{3, 4000}});
                                             });
  }
}

TEST(RemovalOfAThiefsOwnKeyBesideAWithheldRemoval, ARemovalOfATabletTakenOffAlreadyChangesNothingEither) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> thiefs{maker.edit(2400, 3, remove_signer(2), removal_of(2)),
                                               maker.edit(2500, 3, remove_signer(1), removal_of(1))};
  offer_with_thiefs_entries_first_and_last(kGenesisTime, TabletListedAgain(maker).honest, thiefs,
                                           [](const IdentityLog& device) {
                                             expect_ends_with(device, {1, 2, 4}, {{3, 4000}});
                                           });
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_of_a_thiefs_own_key_beside_a_withheld_removal
