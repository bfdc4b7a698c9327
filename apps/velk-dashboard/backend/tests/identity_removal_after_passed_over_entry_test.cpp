// A device that took a removed signer's entry of the identity document
// before it heard of the removal must end with the same identity document
// as a device that heard of the removal first: the entry is passed over on
// replay, whatever it did to the stored row meanwhile (deleted it, changed
// its type, or changed its write rules so that the removal does not pass).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value deletion_update() {
  document::Update u;
  u.is_delete = true;
  return u.to_cbor();
}

cbor::Value set_type(const std::string& type) {
  return cbor::Value::map({{cbor::Value::text("$set"),
                            cbor::Value::map({{cbor::Value::text("_type"), cbor::Value::text(type)}})}});
}

// The fixture's write rules, with the signer list made immutable.
cbor::Value freeze_signers() {
  cbor::Value write = cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")},
                                        {cbor::Value::text("$delete"), cbor::Value::text("hash")},
                                        {cbor::Value::text("signers"),
                                         cbor::Value::map({{cbor::Value::text("immutable"), cbor::Value::boolean(true)}})}});
  return cbor::Value::map({{cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("write"), std::move(write)}})}});
}

// The stored row's `field`, or "<gone>" when the document is not live.
std::string live_field(const IdentityLog& log, const char* field) {
  auto row = log.store->persistence->get_document(log.root).value();
  if (!row) return "<gone>";
  const cbor::Value* value = row->doc.get(field);
  return value != nullptr && value->is_text() ? value->as_text() : "<none>";
}

// Signer 01 removes 02 at 4000, keeping nothing of it; 02, not having heard,
// writes an entry of the identity document (dated before or after the
// removal). One device takes the removal first, the other 02's entry first.
// Both must end with the document live, typed "identity" and listing only 01.
TEST(IdentityRemovalAfterPassedOverEntry, BothArrivalOrdersEndWithTheSameIdentityDocument) {
  struct Case {
    const char* what;
    cbor::Value (*update)();
  };
  const std::vector<Case> cases = {
      {"02 deletes the identity document", [] { return deletion_update(); }},
      {"02 changes the document's type", [] { return set_type("note"); }},
      {"02 makes the signer list immutable", [] { return freeze_signers(); }},
  };
  for (const Case& c : cases) {
    for (const std::int64_t written_at : {3500, 5000}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(written_at));
      IdentityLog removal_first(1000, {signer_element(1), signer_element(2)});
      IdentityLog entry_first(1000, {signer_element(1), signer_element(2)});
      const auto removal = removal_first.edit(4000, 1, remove_signer(2), {{kKeptEntries, cbor::Value::array({})}});
      const auto by_removed = removal_first.edit(written_at, 2, c.update());

      for (const auto* item : {&removal, &by_removed}) {
        auto outcome = document::inject(*removal_first.store, *item, removal_first.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
      for (const auto* item : {&by_removed, &removal}) {
        auto outcome = document::inject(*entry_first.store, *item, entry_first.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Applied) << outcome.value().reason;
      }

      EXPECT_EQ(live_field(removal_first, "_type"), "identity");
      EXPECT_EQ(live_field(entry_first, "_type"), live_field(removal_first, "_type"))
          << "the device that took 02's entry first ends with another identity document";
      EXPECT_EQ(removal_first.listed(), signer_ids({1}));
      EXPECT_EQ(entry_first.listed(), removal_first.listed());
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
