// A signer that has been removed cannot change which of two mutual
// removals is settled. Its signature, valid, may sit on a copy of any entry
// of the identity (a device keeps every valid signature of every copy);
// where it stands the signer is no longer listed, so the signature does not
// count and must not give the removal it sits on the turn of a signer
// listed before the one that made it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// The old phone (06) and the phone (01) are listed by the genesis; the phone
// adds the laptop (03) at 1100 and the tablet (02) at 1200, and removes the
// old phone at 2000. The tablet's thief removes the laptop at 5000; the
// laptop removes the tablet at 5001. The laptop is listed longer, so it
// stays and the tablet goes, whether or not the old phone, removed since
// 2000, signed a copy of the tablet's removal too (one copy signed by both,
// or the tablet's copy and then the old phone's).
TEST(RemovedSignerCosign, DoesNotGiveAMutualRemovalToTheRemovedSigner) {
  enum class Cosign { None, OneCopy, LaterCopy };
  for (const Cosign cosign : {Cosign::None, Cosign::OneCopy, Cosign::LaterCopy}) {
    SCOPED_TRACE(cosign == Cosign::None      ? "no signature of the old phone"
                 : cosign == Cosign::OneCopy ? "one copy signed by the tablet and the old phone"
                                             : "the old phone's copy joined later");
    const IdentityLog log(1000, {signer_element(6), signer_element(1)});
    log.take(log.edit(1100, 1, add_signer(3)));
    log.take(log.edit(1200, 1, add_signer(2)));
    log.take(log.edit(2000, 1, remove_signer(6), removal_of(6)));
    auto tablet_removes_laptop = log.edit(5000, 2, remove_signer(3), removal_of(3));
    const auto laptop_removes_tablet = log.edit(5001, 3, remove_signer(2), removal_of(2));
    auto by_old_phone = tablet_removes_laptop;
    by_old_phone.signatures = std::vector<document::Signature>{signature_of(log, 6)};
    if (cosign == Cosign::OneCopy) tablet_removes_laptop.signatures->push_back(signature_of(log, 6));
    log.take(tablet_removes_laptop);
    log.take(laptop_removes_tablet);
    if (cosign == Cosign::LaterCopy) {
      const std::vector<document::SyncItem> reply{by_old_phone};
      const auto joined = document::inject_pulled_entries(*log.store, log.uid, reply, false);
      ASSERT_EQ(joined.at(0).kind, document::PulledEntryOutcome::Kind::Applied);
    }
    EXPECT_EQ(current_signers(log), signer_ids({1, 3})) << "the laptop must stay, the tablet go";
    EXPECT_EQ(log.listed(), signer_ids({1, 3}));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
