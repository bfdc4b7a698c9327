// A removal written by an earlier Velk lists nothing it keeps, so it keeps
// no entry of the removed signer. The lost laptop's key then
// dates back, before that removal, an entry that makes Ann's signer list
// unchangeable. The removal must still stand: the laptop stays removed on
// every device, in either arrival order, and its entry does not undo the
// removal on a device that already held the removal.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

// The fixture's write rules, with the signer list made immutable.
cbor::Value signer_list_locked() {
  cbor::Value write = cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")},
                                        {cbor::Value::text("$delete"), cbor::Value::text("hash")},
                                        {cbor::Value::text("signers"),
                                         cbor::Value::map({{cbor::Value::text("immutable"), cbor::Value::boolean(true)}})}});
  return cbor::Value::map({{cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("write"), std::move(write)}})}});
}

TEST(ListlessRemovalAgainstBackdatedLock, TheRemovalStands) {
  for (const bool removal_first : {true, false}) {
    SCOPED_TRACE(removal_first ? "the removal arrives first" : "the laptop's entry arrives first");
    IdentityLog log(1000, {signer_element(1), signer_element(3)});
    const auto removal = log.edit(4000, 1, remove_signer(3));  // no list: as an earlier Velk wrote it
    const auto lock = log.edit(3500, 3, signer_list_locked());
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto* item : removal_first ? std::vector{&removal, &lock} : std::vector{&lock, &removal}) {
        auto outcome = document::inject(*log.store, *item, log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
    }
    EXPECT_EQ(log.listed(), signer_ids({1})) << "the removed laptop is Ann's signer again";
    const auto history = log.history();
    ASSERT_TRUE(history.signers.contains(signer_id(3)));
    EXPECT_FALSE(history.signers.at(signer_id(3)).current);
    EXPECT_EQ(read_signer_history(log.rendered, log.uid, log.store.get()).current,
              signer_hexes({1}));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
