// Which entries of an identity document the identity rule needs whatever
// they render, judged by what they change in the document as it stands:
// those that change who may write it. Past a peer's bound only a removal
// of a signer listed now, signed by a signer listed now, is needed. Any
// other edit, however large its render or however it is spelled, is
// weighed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"
#include "velk/document/hash.h"
#include "velk/document/log_rule.h"

namespace velk::dashboard {
namespace {

using Need = document::LogRule::Need;

// Doubles as the root, prev and uid of each test envelope and as the uid on signatures made as the
// identity itself. The negative case below uses another 32-byte uid, so the two must stay
// different.
const Bytes kNeededTestIdentity(32, 0xab);

Bytes needed_test_key(std::uint8_t n) { return Bytes(32, n); }
// A signer's id is the SHA-256 of its 32-byte key, so one small number n yields a matching key and
// id wherever it appears.
Bytes needed_test_id(std::uint8_t n) {
  const document::Hash id = document::sha256_digest(needed_test_key(n));
  return Bytes(id.bytes().begin(), id.bytes().end());
}
cbor::Value needed_test_listing(std::uint8_t n) {
  return cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(needed_test_id(n))},
                           {cbor::Value::text("pubkey"), cbor::Value::bytes(needed_test_key(n))}});
}
// Shared by the standing document and by the case that sets the write rules again, so that case
// writes an equal value and changes nothing.
cbor::Value needed_test_write() {
  return cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")}});
}

// The identity as it stands: signers 1 and 2 listed.
document::Document needed_test_current() {
  // The expected verdicts lean on this exact list: 1 and 2 are signers, while the 3, 5 and 7 used
  // in the cases are not.
  document::Document d;
  d.set("_type", cbor::Value::text("identity"));
  d.set("name", cbor::Value::text("Ann"));
  d.set("write", needed_test_write());
  d.set("signers", cbor::Value::array({needed_test_listing(1), needed_test_listing(2)}));
  return d;
}

// Wraps an update as an entry written by the identity itself, directly after its root.
document::Document needed_test_envelope(const document::Update& update) {
  document::Document envelope;
  envelope.set("root", cbor::Value::bytes(kNeededTestIdentity));
  envelope.set("prev", cbor::Value::bytes(kNeededTestIdentity));
  envelope.set("uid", cbor::Value::bytes(kNeededTestIdentity));
  envelope.set("time", cbor::Value::integer(2000));
  envelope.set("update", update.to_cbor());
  return envelope;
}

// The signature bytes are 64 nines that no key produced, so a verdict expected here can rest on
// the uid and signer id but not on a valid signature.
std::vector<document::Signature> needed_test_signed_by(const Bytes& uid, std::uint8_t signer) {
  return {document::Signature{uid, "ed25519", Bytes(64, 9), needed_test_id(signer), std::nullopt}};
}

// Names the signer by id alone, without the pubkey its listing also carries; the removal cases
// expect that to be enough to match the listed element.
cbor::Value needed_test_pull(std::uint8_t n) {
  return cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(needed_test_id(n))}});
}

// One operator on one path.
document::Update needed_test_update(const char* op, const char* path, cbor::Value value) {
  // The four operator names exclude one another, so the value is moved at most once. Any other
  // name returns an empty update, which would turn a case into an edit of nothing.
  document::Update u;
  if (std::string(op) == "$set") u.set = {{path, std::move(value)}};
  if (std::string(op) == "$push") u.push = {{path, std::move(value)}};
  if (std::string(op) == "$pull") u.pull = {{path, std::move(value)}};
  if (std::string(op) == "$addToSet") u.add_to_set = {{path, document::AddToSetItems::single(std::move(value))}};
  return u;
}
// Kept apart from the helper above because an unset carries a path and no value.
document::Update needed_test_unset(const char* path) {
  document::Update u;
  u.unset = {path};
  return u;
}
document::Update needed_test_deletion() {
  document::Update u;
  u.is_delete = true;
  return u;
}

TEST(IdentityRuleNeededEntries, AnEntryIsNeededByWhatItChangesInTheDocumentAsItStands) {
  // Each update is signed by listed signer 1, so the verdicts differ only through what the update
  // changes. With 1 and 2 listed, setting the list to 1 and 2 changes nothing and needs nothing,
  // while setting it to 1 alone drops 2 and counts as a removal, needed past the bound.
  const struct Case {
    const char* name;
    document::Update update;
    Need need;
  } cases[] = {
      {"lists a new signer", needed_test_update("$push", "signers", needed_test_listing(3)), Need::WhateverItRenders},
      {"adds a listing already listed", needed_test_update("$addToSet", "signers", needed_test_listing(2)), Need::Nothing},
      {"removes a listed signer", needed_test_update("$pull", "signers", needed_test_pull(2)), Need::PastTheBound},
      {"removes an id nobody lists", needed_test_update("$pull", "signers", needed_test_pull(7)), Need::Nothing},
      {"sets the signer list as it is",
       needed_test_update("$set", "signers", cbor::Value::array({needed_test_listing(1), needed_test_listing(2)})),
       Need::Nothing},
      {"sets the signer list without a listed signer", needed_test_update("$set", "signers", cbor::Value::array({needed_test_listing(1)})),
       Need::PastTheBound},
      {"unsets the signer list", needed_test_unset("signers"), Need::PastTheBound},
      {"changes the write rules", needed_test_update("$set", "write.*", cbor::Value::text("uid")), Need::WhateverItRenders},
      {"sets the write rules as they are", needed_test_update("$set", "write", needed_test_write()), Need::Nothing},
      {"changes the parent", needed_test_update("$set", "parent", cbor::Value::bytes(Bytes(32, 3))), Need::WhateverItRenders},
      {"changes the type", needed_test_update("$set", "_type", cbor::Value::text("note")), Need::WhateverItRenders},
      {"sets the type as it is", needed_test_update("$set", "_type", cbor::Value::text("identity")), Need::Nothing},
      {"a long name", needed_test_update("$set", "name", cbor::Value::text(std::string(12000, 'n'))), Need::Nothing},
      {"a field whose name starts as a controlling one", needed_test_update("$set", "writer", cbor::Value::text("w")), Need::Nothing},
      {"a deletion", needed_test_deletion(), Need::Nothing},
  };
  const auto rule = identity_log_rule();
  const document::Document current = needed_test_current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The standing document is const and no case is applied to it, so each verdict is independent
    // of the table's order.
    EXPECT_EQ(rule->needs(needed_test_envelope(c.update), needed_test_signed_by(kNeededTestIdentity, 1), current), c.need);
  }
  // Here the whole document is the entry, with no update field, and is judged against an empty
  // document. Although it brings in signers, write rules and a type where none stood, Nothing is
  // expected.
  document::Document genesis = needed_test_current();
  EXPECT_EQ(rule->needs(genesis, needed_test_signed_by(kNeededTestIdentity, 1), document::Document{}), Need::Nothing)
      << "a genesis is weighed as any other";
}

// A removal of a listed signer is needed past the bound only when a signer
// listed now signs it as the identity.
TEST(IdentityRuleNeededEntries, ARemovalIsNeededPastTheBoundOnlyWhenAListedSignerSignsIt) {
  // The removal stays the same and only the signatures vary. A listed signer id and the identity's
  // own uid are both required: signer 5 fails the first, and key 1 under uid 0xcd fails the
  // second. Those cases, like the unsigned one, drop from PastTheBound to WhateverItRenders, not
  // to Nothing.
  const struct Case {
    const char* name;
    std::vector<document::Signature> signatures;
    Need need;
  } cases[] = {
      {"by the signer it removes, still listed", needed_test_signed_by(kNeededTestIdentity, 2), Need::PastTheBound},
      {"by a signer no longer listed", needed_test_signed_by(kNeededTestIdentity, 5), Need::WhateverItRenders},
      {"by a listed key, as another identity", needed_test_signed_by(Bytes(32, 0xcd), 1), Need::WhateverItRenders},
      {"unsigned", {}, Need::WhateverItRenders},
  };
  const auto rule = identity_log_rule();
  // Signer 2 must be listed in the standing document, or this would be a removal of nobody and no
  // signature could make it needed.
  const auto removal = needed_test_envelope(needed_test_update("$pull", "signers", needed_test_pull(2)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule->needs(removal, c.signatures, needed_test_current()), c.need);
  }
}

}  // namespace
}  // namespace velk::dashboard
