// The phone (01) lists the tablet (02, 900) and the laptop (03, 1000),
// removes the tablet (2000) and lists it again (3000); the tablet removes
// the laptop (4000), keeping nothing. The laptop's thief locks the signer
// list (2500, between the tablet's removal and its listing again) and
// signs a removal that names only an id no entry lists (12), before, among
// or after the honest entries. The tablet's removal keeps neither, and a
// removal of nobody removes nobody, so they change nothing: 01 and 02
// listed, the laptop removed at 4000, the name as the phone left it. The
// control: the lock alone, which changes nothing today.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing::locked_signers_beside_a_removal_of_nobody {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(LockedSignersBesideARemovalOfNobody, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)),
                                               maker.edit(2000, 1, remove_signer(2), removal_of(2)),
                                               maker.edit(3000, 1, add_signer(2)),
                                               maker.edit(4000, 2, remove_signer(3), removal_of(3))};
  const document::SyncItem locks = maker.edit(2500, 3, write_rules_locking({"signers"}));
  {
    SCOPED_TRACE("the control: the lock alone");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(locks);
    expect_ends_with(device, {1, 2}, {{3, 4000}});
  }
  for (const std::int64_t time : {1500, 3999, 6000}) {
    SCOPED_TRACE(time);
    const document::SyncItem removes_nobody = maker.edit(time, 3, retitle("thief idle"), removal_of(12));
    for (const bool thiefs_first : {false, true}) {
      SCOPED_TRACE(thiefs_first ? "the thief's entries first" : "the thief's entries last");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      std::vector<document::SyncItem> offered = honest;
      const std::vector<document::SyncItem> thiefs{locks, removes_nobody};
      offered.insert(thiefs_first ? offered.begin() : offered.end(), thiefs.begin(), thiefs.end());
      for (const auto& item : offered) device.offer(item);
      expect_ends_with(device, {1, 2}, {{3, 4000}});
      EXPECT_EQ(device.name(), "Ann");
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::locked_signers_beside_a_removal_of_nobody
