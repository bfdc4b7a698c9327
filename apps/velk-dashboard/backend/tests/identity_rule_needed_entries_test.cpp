// Which entries of an identity document the identity rule needs whatever
// they render, so that no contact's bound refuses them: those that change
// who may write it. Any other edit, however large its render, is weighed.
#include <gtest/gtest.h>

#include <string>

#include "velk/cbor/value.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"

namespace velk::dashboard {
namespace {

document::Document needed_test_envelope(const document::Update& update) {
  document::Document envelope;
  envelope.set("time", cbor::Value::integer(2000));
  envelope.set("update", update.to_cbor());
  return envelope;
}

cbor::Value needed_test_listing() {
  return cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(Bytes(32, 1))},
                           {cbor::Value::text("pubkey"), cbor::Value::bytes(Bytes(32, 2))}});
}

TEST(IdentityRuleNeededEntries, OnlyAnEntryThatChangesWhoMayWriteIsNeededWhateverItRenders) {
  const struct Case {
    const char* name;
    document::Update update;
    bool needed;
  } cases[] = {
      {"lists a signer", {.push = {{"signers", needed_test_listing()}}}, true},
      {"removes a signer", {.pull = {{"signers", cbor::Value::map({{cbor::Value::text("signerId"),
                                                                     cbor::Value::bytes(Bytes(32, 1))}})}}},
       true},
      {"sets the signer list", {.set = {{"signers", cbor::Value::array({needed_test_listing()})}}}, true},
      {"changes the write rules", {.set = {{"write.*", cbor::Value::text("uid")}}}, true},
      {"changes the parent", {.set = {{"parent", cbor::Value::bytes(Bytes(32, 3))}}}, true},
      {"changes the type", {.set = {{"_type", cbor::Value::text("note")}}}, true},
      {"a long name", {.set = {{"name", cbor::Value::text(std::string(12000, 'n'))}}}, false},
      {"a field whose name starts as a controlling one", {.set = {{"writer", cbor::Value::text("w")}}}, false},
  };
  const auto rule = identity_log_rule();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule->needs_whatever_it_renders(needed_test_envelope(c.update)), c.needed);
  }
  document::Document genesis;
  genesis.set("_type", cbor::Value::text("identity"));
  genesis.set("signers", cbor::Value::array({needed_test_listing()}));
  EXPECT_FALSE(rule->needs_whatever_it_renders(genesis)) << "a genesis is weighed as any other";
}

}  // namespace
}  // namespace velk::dashboard
