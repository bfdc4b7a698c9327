// Two stolen devices sign one removal of an honest device (the tablet, 02):
// the old device (05), which the tablet removes (2000), and the laptop
// (03), which a device listed after it (04) removes (4000); the removal is
// dated while both were listed, or after the old device's removal. Neither
// honest removal keeps the thieves' removal, so each signature on it
// stands nowhere, and together they change nothing: the tablet stays
// listed and its removal of the old device stands, as with the old
// device's signature alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_signed_by_two_removed_devices {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalSignedByTwoRemovedDevices, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(900, 1, add_signer(2)),  maker.edit(950, 1, add_signer(5)),
      maker.edit(1000, 1, add_signer(3)), maker.edit(1050, 1, add_signer(4)),
      maker.edit(2000, 2, remove_signer(5), removal_of(5)), maker.edit(4000, 4, remove_signer(3), removal_of(3)),
  };
  struct Case {
    const char* name;
    std::int64_t time;
    std::vector<std::uint8_t> beside;  // signers beside the old device
  };
  for (const Case& c : std::vector<Case>{{"signed by the old device", 1500, {}},
                                         {"signed by the old device and the laptop", 1500, {3}},
                                         {"by both, after the old device's removal", 3999, {3}}}) {
    SCOPED_TRACE(c.name);
    const document::SyncItem alone = maker.edit(c.time, 5, remove_signer(2), removal_of(2));
    document::SyncItem thieves = alone;
    for (const std::uint8_t n : c.beside) thieves.signatures->push_back(signature_of(maker, n));
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(thieves);
    expect_ends_with(device, {1, 2, 4}, {{5, 2000}, {3, 4000}});
    EXPECT_TRUE(device.history().passed_over.contains(alone.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_signed_by_two_removed_devices
