// The phone (01) lists the tablet (03) at 150, the laptop (02) at 200, the
// reader (06) at 250 and the watch (04) at 600. The reader, stolen, lists a
// thief's key (09) at 500. The tablet removes the laptop (1000) and the
// watch removes the reader (1100), each keeping nothing, so 09 is listed
// nowhere. The thieves then remove the tablet (2000): by the laptop alone,
// cosigned by 09, or by 09 alone. A key that only a removed device's
// unkept entry lists is no signer: each way the removal changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_cosigned_by_a_key_another_removed_device_listed {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalCosignedByAKeyAnotherRemovedDeviceListed, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(150, 1, add_signer(3)),
      maker.edit(200, 1, add_signer(2)),
      maker.edit(250, 1, add_signer(6)),
      maker.edit(500, 6, add_signer(9)),
      maker.edit(600, 1, add_signer(4)),
      maker.edit(1000, 3, remove_signer(2), removal_of(2)),
      maker.edit(1100, 4, remove_signer(6), removal_of(6))};
  const document::SyncItem alone = maker.edit(2000, 2, remove_signer(3), removal_of(3));
  document::SyncItem cosigned = alone;
  cosigned.signatures->push_back(signature_of(maker, 9));
  const document::SyncItem by_key_alone = maker.edit(2000, 9, remove_signer(3), removal_of(3));
  const std::vector<std::pair<const char*, const document::SyncItem*>> removals{
      {"signed by the laptop alone", &alone},
      {"cosigned by the key the reader listed", &cosigned},
      {"signed by the key the reader listed alone", &by_key_alone}};
  for (const auto& [name, removal] : removals) {
    SCOPED_TRACE(name);
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(*removal);
    EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids({1, 3, 4})));
    EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids({1, 3, 4})));
    const SignersFromLog history = device.history();
    ASSERT_TRUE(history.signers.contains(signer_id(2)));
    EXPECT_EQ(history.signers.at(signer_id(2)).removed_at, 1000);
    EXPECT_TRUE(history.passed_over.contains(removal->hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_cosigned_by_a_key_another_removed_device_listed
