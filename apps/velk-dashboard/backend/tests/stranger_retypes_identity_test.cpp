// The identity document's type decides where it is rendered (the identity
// row the mirror and the signer push read), which schema judges it, and
// whether a failed signature waits on it. Ann's write rules open every field
// to every writer; another identity's entry that gives her document another
// type must still leave it her identity, so that her later removal of a
// signer reaches the core.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"
#include "velk/dashboard/core_call.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value set_type(const char* type) {
  return cbor::Value::map(
      {{cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("_type"), cbor::Value::text(type)}})}});
}

TEST(StrangerRetypesIdentity, DocumentStaysAnIdentityWithItsSigners) {
  const Bytes stranger(32, 0x66);
  // A type with a table of its own, and one this program never heard of.
  for (const char* type : {"contact", "note"}) {
    SCOPED_TRACE(type);
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    log.take(log.edit(2000, 1, set_write_rules("any")));
    auto outcome = document::inject(*log.store, written_by(log, stranger, 3000, set_type(type)), log.uid);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // Ann then removes her tablet.
    log.take(log.edit(4000, 1, remove_signer(2)));

    auto row = log.store->persistence->get_document(log.root).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->doc.doc_type(), "identity") << "the stranger's entry retyped Ann's identity document";
    // What the signer push reads to tell the core who signs for Ann.
    const auto rendered = read_identity(log.rendered, log.uid);
    if (!rendered) {
      ADD_FAILURE() << "Ann's identity is no longer rendered as one: the signer push skips her";
      continue;
    }
    const cbor::Value* signers = cbor_map_get(*rendered, "signers");
    ASSERT_TRUE(signers != nullptr && signers->is_array());
    EXPECT_EQ(signers->as_array().size(), 1U) << "the rendered identity still lists the removed tablet";
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
