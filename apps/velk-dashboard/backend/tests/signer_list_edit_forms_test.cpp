// Signer-list edits the store and the core's signer proof must read alike:
// an update naming an operator twice, and edits that would leave the
// identity with no signer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value paths(const char* path, cbor::Value operand) {
  return cbor::Value::map({{cbor::Value::text(path), std::move(operand)}});
}

// An update naming one operator twice: the store applies both, the core's
// proof reads only the first.
TEST(SignerListEditForms, AnOperatorNamedTwiceIsReadAlikeByStoreAndCore) {
  const Keys phone(1), tablet(2), extra(3);
  const cbor::Value by_id = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}});
  struct Row {
    const char* name;
    cbor::Value update;
  };
  const std::vector<Row> rows{
      {"$push named twice, the list's second",
       cbor::Value::map({{cbor::Value::text("$push"), paths("hosts", cbor::Value::text("h"))},
                         {cbor::Value::text("$push"), paths("signers", extra.listing())}})},
      {"$pull named twice, the list's second",
       cbor::Value::map({{cbor::Value::text("$pull"), paths("hosts", cbor::Value::map({}))},
                         {cbor::Value::text("$pull"), paths("signers", by_id)}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_the_proof_proves_what_is_listed(row.update, phone, tablet, extra);
  }
}

// An identity never ends without a signer: edits of the list by its one
// listed signer that would leave none.
TEST(SignerListEditForms, NoEditLeavesTheIdentityWithoutASigner) {
  struct Row {
    const char* name;
    cbor::Value update;
  };
  const std::vector<Row> rows{
      {"$pull matching every listing", signers_op("$pull", cbor::Value::map({}))},
      {"$unset of the list", signers_op("$unset", cbor::Value::text(""))},
      {"$set of an empty list", signers_op("$set", cbor::Value::array({}))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IdentityLog log(1000, {signer_element(1), signer_element(2)});
    log.offer(log.edit(2000, 1, row.update));
    EXPECT_FALSE(current_signers(log).empty()) << "no signer left";
    EXPECT_FALSE(log.listed().empty()) << "the document lists no signer";
  }
}

// A legacy removal by $pull that names an id with another key: the store
// pulls nothing (both fields must match), but the id reads as removed.
TEST(SignerListEditForms, APullOfAnIdUnderAnotherKeyRemovesNobody) {
  const IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto tablet_writes = log.edit(1500, 2, retitle("Tablet's"));
  log.take(tablet_writes);
  const cbor::Value mismatched = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(2))},
                                                   {cbor::Value::text("pubkey"), cbor::Value::bytes(signer_key(1))}});
  log.offer(log.edit(2000, 1, signers_op("$pull", mismatched)));
  EXPECT_EQ(current_signers(log), signer_ids({1, 2}));
  EXPECT_EQ(log.listed(), signer_ids({1, 2}));
  EXPECT_EQ(log.name(), "Tablet's") << "the tablet's entry lost its standing";
}

}  // namespace
}  // namespace velk::dashboard::testing
