// The phone (01) listed the laptop (03) at 800; the laptop enrolled the
// tablet (05) at 850; the phone listed a second laptop (02) at 900, which
// is then stolen. The tablet removes it at 3000, keeping nothing (nothing
// of it counted). The thief, holding the removed laptop's key, signs "02
// removes 03" dated 4000, after its removal: a removed signer's entry, which
// counts for nothing. Were it to stand, it would pass over the laptop's
// enrolment of the tablet, so the tablet's removal would no longer count and
// the thief would be listed again. The tablet's removal must stand, on every
// device and in whatever order it takes the entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removed_signer_removing_its_removers_enroller {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovedSignerRemovingItsRemoversEnroller, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{maker.edit(800, 1, add_signer(3)), maker.edit(850, 3, add_signer(5)),
                                               maker.edit(900, 1, add_signer(2)),
                                               maker.edit(3000, 5, remove_signer(2), removal_of(2))};
  const document::SyncItem thiefs = maker.edit(4000, 2, remove_signer(3), removal_of(3));
  offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
    expect_ends_with(device, {1, 3, 5}, {{2, 3000}});
    const SignersFromLog history = device.history();
    EXPECT_TRUE(history.passed_over.contains(thiefs.hash));
    EXPECT_FALSE(history.passed_over.contains(honest[1].hash));
  });
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_signer_removing_its_removers_enroller
