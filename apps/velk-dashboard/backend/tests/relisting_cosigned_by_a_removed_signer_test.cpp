// The phone (01) listed the old tablet (05) at 150, the laptop (02) at 200,
// the desktop (03) at 300 and the watch (04) at 400, removed the old
// tablet at 500, and the watch listed it again at 600: it ranks no better
// than the watch. The old tablet and the desktop then remove each other
// ("05 removes 03" at 700, "03 removes 05" at 710): the desktop, senior to
// the watch, stays. The laptop is stolen and the phone removes it (800),
// keeping nothing. Its thief signs a copy of the watch's listing of the old
// tablet: a signature the phone's removal passes over, which stands nowhere
// and must not lend the old tablet the laptop's seniority. So too when the
// watch, junior to the laptop, removes it instead: the laptop's removal is
// then judged after the two mutual removals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::relisting_cosigned_by_a_removed_signer {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RelistingCosignedByARemovedSigner, LendsNoSeniority) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  struct Case {
    const char* name;
    std::uint8_t laptops_remover;
  };
  const std::vector<Case> cases{
      {"the phone removes the laptop", 1},
      {"the watch removes the laptop", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const document::SyncItem relisting = maker.edit(600, 4, add_signer(5));
    const std::vector<document::SyncItem> honest{
        maker.edit(150, 1, add_signer(5)),
        maker.edit(200, 1, add_signer(2)),
        maker.edit(300, 1, add_signer(3)),
        maker.edit(400, 1, add_signer(4)),
        maker.edit(500, 1, remove_signer(5), removal_of(5)),
        relisting,
        maker.edit(700, 5, remove_signer(3), removal_of(3)),
        maker.edit(710, 3, remove_signer(5), removal_of(5)),
        maker.edit(800, c.laptops_remover, remove_signer(2), removal_of(2))};
    document::SyncItem thiefs_copy = relisting;
    thiefs_copy.signatures = std::vector<document::Signature>{signature_of(maker, 2)};
    for (const bool with_thiefs_copy : {false, true}) {
      SCOPED_TRACE(with_thiefs_copy ? "with the thief's copy of the listing" : "the honest entries alone");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      for (const auto& item : honest) device.offer(item);
      if (with_thiefs_copy) device.offer(thiefs_copy);
      EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids({1, 3, 4})));
      EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids({1, 3, 4})));
      const SignersFromLog history = device.history();
      ASSERT_TRUE(history.signers.contains(signer_id(5)));
      EXPECT_EQ(history.signers.at(signer_id(5)).removed_at, 710);
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::relisting_cosigned_by_a_removed_signer
