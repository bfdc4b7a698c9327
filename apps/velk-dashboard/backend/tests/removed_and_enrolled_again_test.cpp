// The phone (01) listed the old tablet (05) at 800 and the laptop (02) at
// 900, removed the tablet at 2000 and enrolled it again at 2500. The
// tablet is then stolen; the laptop removes it at 4000, knowing nothing
// more. The thief had withheld "05 removes 02" (3000). The tablet's
// listing that signs that removal began at 2500, after the laptop's: the
// laptop's removal ranks first and passes over the thief's, on every
// device and in whatever order it takes the entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::enrolled_again {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovedAndEnrolledAgain, RanksByTheListingItSignsUnder) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(800, 1, add_signer(5)), maker.edit(900, 1, add_signer(2)),
      maker.edit(2000, 1, remove_signer(5), removal_of(5)), maker.edit(2500, 1, add_signer(5)),
      maker.edit(4000, 2, remove_signer(5), removal_of(5))};
  const document::SyncItem withheld = maker.edit(3000, 5, remove_signer(2), removal_of(2));
  for (const bool withheld_first : {false, true}) {
    SCOPED_TRACE(withheld_first ? "withheld first" : "withheld last");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    if (withheld_first) device.offer(withheld);
    for (const auto& item : honest) device.offer(item);
    if (!withheld_first) device.offer(withheld);
    EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids({1, 2})));
    EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids({1, 2})));
    const SignersFromLog history = device.history();
    ASSERT_TRUE(history.signers.contains(signer_id(5)));
    EXPECT_EQ(history.signers.at(signer_id(5)).removed_at, 4000);
    EXPECT_TRUE(history.passed_over.contains(withheld.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::enrolled_again
