// The phone (01) listed the old tablet (05) at 800 and the laptop (02) at
// 900, removed the tablet at 2000 and enrolled it again at 2500. The
// tablet and the laptop then remove each other, neither seeing the other's
// removal: "05 removes 02" (3000), "02 removes 05" (4000). A device enrolled
// again keeps the rank of its first listing, so the tablet, listed first,
// stays, on every device and in whatever order it takes the entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::enrolled_again {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovedAndEnrolledAgain, KeepsTheRankOfItsFirstListing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> phones{
      maker.edit(800, 1, add_signer(5)), maker.edit(900, 1, add_signer(2)),
      maker.edit(2000, 1, remove_signer(5), removal_of(5)), maker.edit(2500, 1, add_signer(5))};
  const document::SyncItem laptops = maker.edit(4000, 2, remove_signer(5), removal_of(5));
  const document::SyncItem tablets = maker.edit(3000, 5, remove_signer(2), removal_of(2));
  for (const bool tablets_first : {false, true}) {
    SCOPED_TRACE(tablets_first ? "the tablet's removal first" : "the tablet's removal last");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    if (tablets_first) device.offer(tablets);
    for (const auto& item : phones) device.offer(item);
    device.offer(laptops);
    if (!tablets_first) device.offer(tablets);
    expect_ends_with(device, {1, 5}, {{2, 3000}});
    EXPECT_TRUE(device.history().passed_over.contains(laptops.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::enrolled_again
