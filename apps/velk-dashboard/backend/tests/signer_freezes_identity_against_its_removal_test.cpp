// A signer Ann means to remove (a stolen laptop) signs, while it still
// counts, an entry that makes every later entry fail the store's checks: it
// gives the identity document a parent (judged on its own history, a
// document with a parent fails every check, its own undoing too), or it
// makes the signer list and the write rules unchangeable. Ann's phone must
// still be able to remove the laptop: otherwise a signer that counts for a
// moment keeps signing for Ann for good.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value set_parent() {
  return cbor::Value::map({{cbor::Value::text("$set"),
                            cbor::Value::map({{cbor::Value::text("parent"), cbor::Value::bytes(Bytes(32, 0x5a))}})}});
}

TEST(SignerFreezesIdentityAgainstItsRemoval, PhoneStillRemovesTheLaptop) {
  struct Case {
    const char* what;
    cbor::Value freeze;
  };
  const std::vector<Case> cases = {
      {"the laptop gives the document a parent", set_parent()},
      {"the laptop locks the signer list and the write rules", write_rules_locking({"signers", "write"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    log.take(log.edit(2000, 2, c.freeze));

    log.store->signer = std::make_shared<SignsAsSigner>(1);
    const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(log.uid))};
    auto removed = document::edit(*log.store, by_uid, document::parse_update(remove_signer(2)).value(), log.uid,
                                  std::uint64_t{3000});
    EXPECT_TRUE(removed.ok()) << "the phone cannot remove the laptop: " << removed.error().display();
    EXPECT_EQ(log.listed(), signer_ids({1}));
    std::set<Bytes> current;
    for (const auto& [id, fate] : log.history().signers) {
      if (fate.current) current.insert(id);
    }
    EXPECT_EQ(current, signer_ids({1})) << "the laptop still signs for Ann";
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
