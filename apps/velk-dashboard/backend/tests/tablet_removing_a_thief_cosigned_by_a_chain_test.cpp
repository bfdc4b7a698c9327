// The phone (01) lists the laptop (03, 900), the tablet (02, 1000) and the
// old device (05, 1050); the laptop and the old device are stolen. The
// laptop's thief withholds a removal of the phone (1200) keeping the three
// listings; the old device's thief a removal of the tablet (1500), signed
// beside the old device by a key of its own that only its withheld entries
// list: the old device lists 09 (1060) and 09 lists 0a (1070), or the old
// device and 09 list 0a together (and, as controls, 09 listed by one
// withheld entry of a stolen device's). The tablet removes both stolen devices in
// one entry (2000, a $set of the list to the phone and itself): it passes
// over every listing the thief made, so the phone and the tablet must stay,
// both stolen devices removed at 2000.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::tablet_removing_a_thief_cosigned_by_a_chain {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  // The old device's thief's listings of its keys.
  std::function<std::vector<document::SyncItem>(const IdentityLog& maker)> listings;
  std::uint8_t cosigner;
};

TEST(TabletRemovingAThiefCosignedByAChain, PhoneAndTabletStay) {
  const std::vector<Case> cases{
      {"09 lists 0a, 0a co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)), maker.edit(1070, 9, add_signer(10))};
       },
       10},
      {"the old device and 09 list 0a together, 0a co-signs",
       [](const IdentityLog& maker) {
         document::SyncItem both = maker.edit(1070, 5, add_signer(10));
         both.signatures->push_back(signature_of(maker, 9));
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)), both};
       },
       10},
      {"the control: the old device lists 09, 09 co-signs",
       [](const IdentityLog& maker) { return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9))}; }, 9},
      {"the control: the old device's $set of the list includes 09, 09 co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, set_signer_list({1, 3, 2, 5, 9}))};
       },
       9},
      {"the control: the old device lists 09, removes it and lists it again, 09 co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)),
                                                maker.edit(1070, 5, remove_signer(9), removal_of(9)),
                                                maker.edit(1080, 5, add_signer(9))};
       },
       9},
      {"the control: the laptop lists 09, 09 co-signs",
       [](const IdentityLog& maker) { return std::vector<document::SyncItem>{maker.edit(1060, 3, add_signer(9))}; }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const document::SyncItem lists_laptop = maker.edit(900, 1, add_signer(3));
    const document::SyncItem lists_tablet = maker.edit(1000, 1, add_signer(2));
    const document::SyncItem lists_old = maker.edit(1050, 1, add_signer(5));
    const std::vector<document::SyncItem> honest{
        lists_laptop, lists_tablet, lists_old,
        maker.edit(2000, 2, set_signer_list({1, 2}),
                   {{kRemovedSigners,
                     cbor::Value::array({cbor::Value::bytes(signer_id(3)), cbor::Value::bytes(signer_id(5))})},
                    {kKeptEntries, cbor::Value::array({})}}),
        maker.edit(6000, 2, retitle("Ann after"))};
    std::vector<document::SyncItem> thiefs = c.listings(maker);
    thiefs.push_back(maker.edit(1200, 3, remove_signer(1), removal_of(1, {&lists_laptop, &lists_tablet, &lists_old})));
    thiefs.push_back(maker.edit(1500, 5, remove_signer(2), removal_of(2)));
    thiefs.back().signatures->push_back(signature_of(maker, c.cosigner));
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{3, 2000}, {5, 2000}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::tablet_removing_a_thief_cosigned_by_a_chain
