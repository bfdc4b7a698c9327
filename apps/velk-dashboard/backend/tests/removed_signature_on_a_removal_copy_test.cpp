// The laptop (04, listed first after the phone) removed the old tablet
// (03) at 3000; the desktop (02) had not seen that when it removed the
// laptop at 4000, so its removal passes over the laptop's and the tablet
// is listed again. A thief holding the removed tablet's key signs a copy
// of the desktop's removal too. That signature stands nowhere, so it must
// change nothing: the desktop's removal still stands and the laptop is
// still removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::removed_signature_on_a_copy {
namespace {

TEST(RemovedSignatureOnARemovalCopy, ChangesNothing) {
  const IdentityLog maker(100, {signer_element(1)});
  const std::vector<document::SyncItem> before{
      maker.edit(900, 1, add_signer(4)), maker.edit(950, 1, add_signer(3)), maker.edit(1000, 1, add_signer(2)),
      maker.edit(3000, 4, remove_signer(3), removal_of(3))};
  const document::SyncItem desktop_removal = maker.edit(4000, 2, remove_signer(4), removal_of(4));
  const document::SyncItem cosigned = [&] {
    document::SyncItem out = desktop_removal;
    out.signatures->push_back(signature_of(maker, 3));
    return out;
  }();
  for (const auto* removal : {&desktop_removal, &cosigned}) {
    SCOPED_TRACE(removal == &cosigned ? "with the tablet's signature" : "signed by the desktop alone");
    std::vector<document::SyncItem> items = before;
    items.push_back(*removal);
    const identity_rule::Answer answer =
        identity_rule::answer_log(log_of(maker, items), document::entry_allowed(*maker.store));
    EXPECT_EQ(hex_ids(current_in(answer)), hex_ids(signer_ids({1, 2, 3})));
    ASSERT_TRUE(answer.history.signers.contains(signer_id(4)));
    EXPECT_EQ(answer.history.signers.at(signer_id(4)).removed_at, 4000);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_signature_on_a_copy
