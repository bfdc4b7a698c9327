// The phone (01) lists the tablet (02, at 1100) and the laptop (04, at
// 1200); the laptop is stolen and the phone removes it (1900). The thief,
// junior to both, withholds what it writes: "04 removes 01" dated 1335,
// keeping the phone's listing of the laptop, and "04 lists 01" dated 1644.
// The phone listed again by the laptop would be no senior to it, so its
// removal of the laptop would tie with the thief's removal of the phone,
// and the thief dates its own first. Both are a removed signer's entries
// that its removal does not keep: they must change nothing, so the tablet
// stays listed and the laptop is removed at 1900, in whatever order the
// device takes them. The control: the thief's removal of the phone alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::thief_lists_the_phone_again {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(ThiefListsThePhoneAgain, ItsWithheldEntriesChangeNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_laptop = maker.edit(1200, 1, add_signer(4));
  const std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(2)), lists_laptop,
                                               maker.edit(1900, 1, remove_signer(4), removal_of(4))};
  const document::SyncItem removes_phone = maker.edit(1335, 4, remove_signer(1), removal_of(1, {&lists_laptop}));
  const document::SyncItem lists_phone_again = maker.edit(1644, 4, add_signer(1));
  for (const bool listed_again : {false, true}) {
    std::vector<document::SyncItem> thiefs{removes_phone};
    if (listed_again) thiefs.push_back(lists_phone_again);
    SCOPED_TRACE(listed_again ? "the phone listed again" : "the phone's removal alone");
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{4, 1900}});
      for (const auto& item : thiefs) EXPECT_TRUE(device.history().passed_over.contains(item.hash));
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::thief_lists_the_phone_again
