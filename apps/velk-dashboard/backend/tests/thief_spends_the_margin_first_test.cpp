// A thief holding one of a contact's devices fills the contact's bound, then
// sends removals that a listed signer signs (its own device is one) until the
// room past the bound is spent too. The honest device's removal of the stolen
// one comes after, from the same contact: it must still be taken, or the
// thief keeps writing as the contact.
// Disabled: fails today. Every removal of a listed signer that a listed
// signer signs shares one margin past the bound, whether it stands or not:
// 15 of the thief's are taken, then the phone's removal of the tablet is
// refused (OverBound) and the tablet stays a signer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "contact_at_bound.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace thief_spends_the_margin_first {

using namespace contact_at_bound;

TEST(ThiefSpendsTheMarginFirst, DISABLED_TheHonestRemovalOfTheStolenDeviceIsStillTaken) {
  // Signer 1 is the honest phone, signer 2 the stolen tablet it listed.
  constexpr std::uint8_t kFirstJunior = 10, kJuniors = 80;
  const struct Case {
    const char* name;
    // The thief's removal number i (from 0).
    std::function<document::SyncItem(const IdentityLog&, int)> removal;
  } cases[] = {
      {"removals of the phone dated before the tablet's listing (none stands)",
       [](const IdentityLog& log, int i) { return log.edit(1001 + i, 2, remove_signer(1), removal_of(1)); }},
      {"removals of devices the tablet listed itself (each stands)",
       [](const IdentityLog& log, int i) {
         const auto junior = static_cast<std::uint8_t>(kFirstJunior + i);
         return log.edit(4000 + i, 2, remove_signer(junior), removal_of(junior));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog log(1000, {signer_element(1)});
    log.take(log.edit(2000, 1, add_signer(2)));
    // While the contact had room: the tablet lists devices of its own.
    cbor::Array juniors;
    for (int k = 0; k < kJuniors; ++k) juniors.push_back(signer_element(static_cast<std::uint8_t>(kFirstJunior + k)));
    log.take(log.edit(3000, 2, signers_op("$addToSet", cbor::Value::map({{cbor::Value::text("$each"),
                                                                         cbor::Value::array(std::move(juniors))}}))));
    ASSERT_EQ(log.listed().size(), 2u + kJuniors);
    // The thief's junk has used all the contact may store.
    at_bound(log);
    ::testing::internal::CaptureStderr();
    int taken = 0;
    Kind last = Kind::Applied;
    for (int i = 0; i < kJuniors && last == Kind::Applied; ++i) {
      last = one_from_contact(log, c.removal(log, i));
      if (last == Kind::Applied) ++taken;
    }
    ASSERT_EQ(last, Kind::OverBound) << "the thief's removals were never refused";
    std::printf("%s: %d taken past the bound\n", c.name, taken);
    // The phone's removal of the tablet, relayed by the same contact.
    const Kind honest = one_from_contact(log, log.edit(9000, 1, remove_signer(2), removal_of(2)));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(honest, Kind::Applied) << "the thief's own removals kept the removal of its device out";
    EXPECT_FALSE(log.listed().contains(signer_id(2))) << "the stolen tablet is still a signer";
  }
}

}  // namespace thief_spends_the_margin_first
}  // namespace velk::dashboard::testing
