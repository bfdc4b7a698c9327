// The phone (01) listed the old tablet (07) at 700 and removed it at 800,
// then listed the tablet (05) at 850 and the laptop (02) at 900. The tablet
// and the laptop remove each other, neither seeing the other's removal:
// "05 removes 02" (3000), "02 removes 05" (4000). The tablet, listed
// first, stays. A thief holding the old tablet's key signs a copy of the
// laptop's removal too: the laptop's own signature stands nowhere there
// (the tablet removed it before), yet the old tablet's must give the
// removal no rank, so the tablet still stays, on every device and
// whichever copy it took.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removed_signature_on_a_passed_over_removal {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovedSignatureOnAPassedOverRemoval, GivesItNoRank) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> phones{
      maker.edit(700, 1, add_signer(7)), maker.edit(800, 1, remove_signer(7), removal_of(7)),
      maker.edit(850, 1, add_signer(5)), maker.edit(900, 1, add_signer(2))};
  const document::SyncItem tablets = maker.edit(3000, 5, remove_signer(2), removal_of(2));
  const document::SyncItem laptops = maker.edit(4000, 2, remove_signer(5), removal_of(5));
  const document::SyncItem cosigned = [&] {
    document::SyncItem out = laptops;
    out.signatures->push_back(signature_of(maker, 7));
    return out;
  }();
  struct Case {
    const char* name;
    std::vector<const document::SyncItem*> laptop_copies;
  };
  for (const Case& c : {Case{"signed by the laptop alone", {&laptops}}, Case{"the cosigned copy alone", {&cosigned}},
                        Case{"the laptop's copy, then the cosigned one", {&laptops, &cosigned}}}) {
    SCOPED_TRACE(c.name);
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : phones) device.offer(item);
    device.offer(tablets);
    for (const auto* copy : c.laptop_copies) device.offer(*copy);
    expect_ends_with(device, {1, 5}, {{2, 3000}});
    EXPECT_TRUE(device.history().passed_over.contains(laptops.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_signature_on_a_passed_over_removal
