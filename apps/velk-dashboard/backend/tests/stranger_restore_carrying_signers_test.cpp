// An update may carry "$restore" along with other operators, and a restore
// applies them. Ann's write rules let any identity delete (and so restore)
// her identity document; a stranger's restore that also sets, pushes to or
// pulls from the signer list must still never change who signs for Ann.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// Every field, and deletion, open to every writer.
cbor::Value open_to_all() {
  return cbor::Value::map(
      {{cbor::Value::text("$set"),
        cbor::Value::map({{cbor::Value::text("write"),
                           cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")},
                                             {cbor::Value::text("$delete"), cbor::Value::text("any")}})}})}});
}

TEST(StrangerRestoreCarryingSigners, NeverChangesWhoSigns) {
  const Bytes stranger(32, 0x66);
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"sets the list to its own key", with_restore(signers_op("$set", cbor::Value::array({signer_element(9)})))},
      {"pushes its own key", with_restore(add_signer(9))},
      {"pulls the tablet", with_restore(remove_signer(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    log.take(log.edit(2000, 1, open_to_all()));
    const auto by_stranger = written_by(log, stranger, 3000, c.update);
    for (int offer = 0; offer < 2; ++offer) {
      auto outcome = document::inject(*log.store, by_stranger, log.uid);
      ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected) << "the stranger's entry was taken";
    }
    EXPECT_EQ(log.listed(), signer_ids({1, 2})) << "the stored document's signers";
    const auto history = log.history();
    std::set<Bytes> current;
    for (const auto& [id, fate] : history.signers) {
      if (fate.current) current.insert(id);
    }
    EXPECT_EQ(current, signer_ids({1, 2})) << "the signers pushed to the core";
    EXPECT_EQ(read_signer_history(log.rendered, log.uid, log.store.get()).current,
              signer_hexes({1, 2}));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
