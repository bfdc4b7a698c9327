// The phone (01) lists the laptop (04, at 1000) and the tablet (02, at
// 1100). The laptop is stolen and the phone removes it at 2000, keeping
// nothing (it saw none of the thief's work). The thief withholds four
// entries: the laptop takes the phone off (1200), lists a key of its own,
// 09 (1300), 09 lists the phone again (1400), and the laptop removes the
// phone (2500), keeping the phone's listing of the laptop. All four are a
// removed signer's unkept work, or rest on it: they must change nothing,
// so the phone and the tablet stay and the laptop is removed at 2000, in
// whatever order a device takes them. The take-off at 1200 is written as
// a removal naming the phone (the control), as a pull of the phone's key,
// as a removal naming the laptop too (so signed only by signers it
// removes), or as the whole list set again without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::thief_takes_the_phone_off_plainly {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(ThiefTakesThePhoneOffPlainly, NeitherTheTakeOffNorTheListingAgainChangesWhoStays) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_laptop = maker.edit(1000, 1, add_signer(4));
  const std::vector<document::SyncItem> honest{lists_laptop, maker.edit(1100, 1, add_signer(2)),
                                               maker.edit(2000, 1, remove_signer(4), removal_of(4))};
  const struct {
    const char* name;
    document::SyncItem takes_phone_off;
  } cases[] = {
      {"a removal naming the phone (control)", maker.edit(1200, 4, remove_signer(1), removal_of(1))},
      {"a pull of the phone's key", maker.edit(1200, 4, pull_by_key(1))},
      {"a removal naming the phone and the laptop itself",
       maker.edit(1200, 4, remove_signer(1),
                  {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(1)), cbor::Value::bytes(signer_id(4))})},
                   {kKeptEntries, cbor::Value::array({})}})},
      {"the list set again without the phone",
       maker.edit(1200, 4, signers_op("$set", cbor::Value::array({signer_element(4), signer_element(2)})))},
  };
  for (const auto& c : cases) {
    const std::vector<document::SyncItem> thiefs{
        c.takes_phone_off, maker.edit(1300, 4, add_signer(9)), maker.edit(1400, 9, add_signer(1)),
        maker.edit(2500, 4, remove_signer(1), removal_of(1, {&lists_laptop}))};
    SCOPED_TRACE(c.name);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{4, 2000}});
      for (const auto& item : thiefs) EXPECT_TRUE(device.history().passed_over.contains(item.hash));
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::thief_takes_the_phone_off_plainly
