// The phone (01) lists the tablet (02, 900) and the laptop (03, 1000); the
// tablet removes the laptop (4000) and lists a new device (04, 5000). The
// laptop's thief lists a key of its own (09) at 4500, after the laptop's
// removal: that entry counts for nothing, so 09 is never a signer, and 09's
// removal of the tablet (at 4500, or at 6000) removes nobody. The device
// must end with 01, 02 and 04 listed and the laptop removed at 4000.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::key_listed_after_its_lister_removal {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(KeyListedAfterItsListersRemoval, RemovesNobody) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem laptop_retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  const std::vector<document::SyncItem> honest{
      maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)), laptop_retitles,
      maker.edit(4000, 2, remove_signer(3), removal_of(3, {&laptop_retitles})), maker.edit(5000, 2, add_signer(4))};
  const document::SyncItem lists_own_key = maker.edit(4500, 3, add_signer(9));
  for (const std::int64_t at : {4500, 6000}) {
    SCOPED_TRACE(at);
    const document::SyncItem removes_tablet = maker.edit(at, 9, remove_signer(2), removal_of(2));
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(lists_own_key);
    device.offer(removes_tablet);
    expect_ends_with(device, {1, 2, 4}, {{3, 4000}});
    EXPECT_TRUE(device.history().passed_over.contains(removes_tablet.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::key_listed_after_its_lister_removal
