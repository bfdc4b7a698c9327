// The laptop (03), stolen, deletes Ann's identity in an entry dated before
// the tablet (02) removes it; the tablet's removal does not keep it, so it
// changes nothing. The thief also signs, with the laptop's key, one of
// Ann's own entries dated while the laptop was listed (the copy carries
// the laptop's signature beside the honest one): the phone's removal of the
// tablet, which the phone lists again later, or a retitle of the phone's.
// That signature stands nowhere either, so the deletion must stay passed
// over: the identity is not deleted and the laptop stays removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removed_signature_beside_an_honest_entry {
namespace {

constexpr std::int64_t kGenesisTime = 100;

cbor::Value deletes_the_identity() {
  return cbor::Value::map({{cbor::Value::text("$delete"), cbor::Value::boolean(true)}});
}

TEST(RemovedSignatureBesideAnHonestEntry, LetsNoUnkeptEntryCount) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem adds_tablet = maker.edit(900, 1, add_signer(2));
  const document::SyncItem adds_laptop = maker.edit(1000, 1, add_signer(3));
  const document::SyncItem laptop_retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  const document::SyncItem removes_tablet = maker.edit(2000, 1, remove_signer(2), removal_of(2));
  const document::SyncItem adds_tablet_back = maker.edit(3000, 1, add_signer(2));
  const document::SyncItem phone_retitles = maker.edit(2000, 1, retitle("Ann's phone"));
  const document::SyncItem removes_laptop = maker.edit(4000, 2, remove_signer(3), removal_of(3, {&laptop_retitles}));
  const document::SyncItem deletes = maker.edit(3999, 3, deletes_the_identity());
  struct Case {
    const char* name;
    std::vector<document::SyncItem> honest;
    const document::SyncItem* cosigned;  // the honest entry the laptop signs too
  };
  const std::vector<Case> cases{
      {"beside the phone's removal of the tablet, added back later",
       {adds_tablet, adds_laptop, laptop_retitles, removes_tablet, adds_tablet_back, removes_laptop},
       &removes_tablet},
      {"beside the phone's retitle",
       {adds_tablet, adds_laptop, laptop_retitles, phone_retitles, removes_laptop},
       &phone_retitles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    document::SyncItem cosigned = *c.cosigned;
    cosigned.signatures->push_back(signature_of(maker, 3));
    for (const bool with_copy : {false, true}) {
      SCOPED_TRACE(with_copy ? "with the laptop's signature beside" : "without it");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      for (const auto& item : c.honest) device.offer(item);
      device.offer(deletes);
      if (with_copy) device.offer(cosigned);
      EXPECT_NE(device.name(), "<none>");
      const SignersFromLog history = device.history();
      EXPECT_TRUE(history.passed_over.contains(deletes.hash));
      ASSERT_TRUE(history.signers.contains(signer_id(3)));
      EXPECT_FALSE(history.signers.at(signer_id(3)).current);
      EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_signature_beside_an_honest_entry
