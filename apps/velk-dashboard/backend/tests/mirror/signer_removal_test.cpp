// A signer removed in an identity document leaves the core and is never
// mirrored back from it; the document's history (identity_signers) tells a
// removed signer from a renamed one and from one the document never held.
#include "signer_removal_fixture.h"
#include "velk/document/hash.h"

namespace velk::dashboard::testing {
namespace {

TEST_F(SignerRemovalFixture, OnlyASignerTheDocumentRemovedLeavesTheCore) {
  struct Case {
    const char* what;
    std::vector<cbor::Value> edits;
    std::vector<Bytes> left_in_core;
    std::set<std::string> in_document;
  };
  const auto all = std::set<std::string>{hex_encode(kDevice), hex_encode(kLaptop), hex_encode(kPhone)};
  const std::vector<Case> cases = {
      {"removed", {pull(kLaptop)}, {kDevice, kPhone}, {hex_encode(kDevice), hex_encode(kPhone)}},
      {"renamed", {pull(kLaptop), push(signer(kLaptopKey, "old laptop"))}, {kDevice, kLaptop, kPhone}, all},
      {"removed, then added again", {pull(kLaptop), push(signer(kLaptopKey, "laptop"))}, {kDevice, kLaptop, kPhone}, all},
      // Removing it would end the identity here; the other devices refuse it.
      {"this device's own", {pull(kDevice)}, {kDevice, kLaptop, kPhone}, {hex_encode(kLaptop), hex_encode(kPhone)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const cbor::Value& update : c.edits) ASSERT_NO_FATAL_FAILURE(edit(uid, update));
    // A pass: the mirror first, while the core still holds every signer.
    for (int run = 0; run < 2; ++run) {
      mirror_identities(env);
      push_signers(env);
    }
    EXPECT_EQ(held(uid), c.left_in_core);
    EXPECT_EQ(listed(uid), c.in_document);
    EXPECT_LE(core.count("identity.signer.remove"), 1);
    EXPECT_EQ(core.count("identity.signer.add"), 0);
  }
}

// The core erases the private key of a signer it removes: a key of this
// device is never removed, also while the core cannot say which signer is
// this device's.
TEST_F(SignerRemovalFixture, NoSignerWhoseKeyTheCoreHoldsLeavesIt) {
  core.find(uid)->more_keys = {kPhone};  // a second signer made on this core
  // A tablet joins; then the laptop, synced here, removes the tablet and
  // both of this device's keys.
  ASSERT_NO_FATAL_FAILURE(edit(uid, push(signer(kNewKey, "tablet"))));
  core.find(uid)->signers.push_back(signer(kNewKey, "tablet"));
  for (const Bytes& id : {kDevice, kNew, kPhone}) ASSERT_NO_FATAL_FAILURE(edit(uid, pull(id), kLaptop));

  // identity.sign fails (a time-out, the link down): nothing leaves.
  core.refuse_sign = true;
  mirror_identities(env);
  push_signers(env);
  EXPECT_EQ(core.count("identity.signer.remove"), 0);
  EXPECT_EQ(held(uid), (std::vector<Bytes>{kDevice, kLaptop, kPhone, kNew}));
  EXPECT_EQ(core.find(uid)->device_signer, kDevice);

  // The probe answers: the tablet leaves, both keys of this device stay.
  core.refuse_sign = false;
  for (int run = 0; run < 2; ++run) {
    mirror_identities(env);
    push_signers(env);
  }
  EXPECT_EQ(held(uid), (std::vector<Bytes>{kDevice, kLaptop, kPhone}));
  EXPECT_EQ(core.find(uid)->device_signer, kDevice);
  EXPECT_EQ(core.find(uid)->more_keys, std::vector<Bytes>{kPhone});
  EXPECT_EQ(core.count("identity.signer.remove"), 1);
}

TEST_F(SignerRemovalFixture, ACoreSignerTheDocumentNeverHeldIsStillMirroredIn) {
  ASSERT_NO_FATAL_FAILURE(edit(uid, pull(kLaptop)));
  // A device that joined on this one and is not yet in the document.
  core.find(uid)->signers.push_back(signer(kNewKey, "tablet"));
  mirror_identities(env);
  push_signers(env);
  EXPECT_EQ(listed(uid), (std::set<std::string>{hex_encode(kDevice), hex_encode(kPhone), hex_encode(kNew)}));
  EXPECT_EQ(held(uid), (std::vector<Bytes>{kDevice, kPhone, kNew}));
}

TEST_F(SignerRemovalFixture, AContactsCoreRecordLosesTheSignersItsDocumentRemoved) {
  const Bytes bob = add_identity(map({{"name", t("Bob")},
                                      {"signers", cbor::Value::array({signer(kLaptopKey, "b1"), signer(kPhoneKey, "b2")})}}));
  CoreIdentity& contact = core.add(bob, false, "Bob");
  contact.signers = {signer(kLaptopKey, "b1"), signer(kPhoneKey, "b2")};
  // Untouched, the contact costs no core call.
  push_signers(env);
  EXPECT_EQ(core.count("identity.get"), 1);  // Ann's

  // Bob's laptop removes his phone; the edit syncs here.
  ASSERT_NO_FATAL_FAILURE(edit(bob, pull(kPhone), kLaptop));
  push_signers(env);
  push_signers(env);
  EXPECT_EQ(held(bob), std::vector<Bytes>{kLaptop});
  EXPECT_EQ(core.count("identity.signer.remove"), 1);
  EXPECT_EQ(core.count("identity.sign"), 0);  // a contact's core record holds no key of ours
  EXPECT_EQ(held(uid), (std::vector<Bytes>{kDevice, kLaptop, kPhone}));
}

TEST_F(SignerRemovalFixture, AJoinAcceptedBeforeTheRemovalDoesNotBringTheSignerBack) {
  // The tablet joined through a request Ann accepted; its signer is in her
  // document. The core lists signers without keys, so the accepted request
  // offers the tablet's key on every run.
  const Bytes key(32, 0x4B);
  const document::Hash joined = document::sha256_digest(key);
  const Bytes joined_id(joined.bytes().begin(), joined.bytes().end());
  ASSERT_NO_FATAL_FAILURE(edit(uid, push(map({{"signerId", b(joined_id)}, {"name", t("tablet")}, {"pubkey", b(key)}}))));
  add("request", map({{"uid", b(uid)}, {"ruid", b(Bytes(32, 0x7E))}, {"kind", t("joinRequest")},
                      {"status", t("accepted")}, {"decided", cbor::Value::integer(1)},
                      {"signers", cbor::Value::array({map({{"pubkey", b(key)}, {"name", t("tablet")}})})}}),
      uid);
  push_join_window(env);
  EXPECT_EQ(core.count("identity.signer.add"), 1);

  ASSERT_NO_FATAL_FAILURE(edit(uid, pull(joined_id)));
  push_join_window(env);
  push_join_window(env);
  EXPECT_EQ(core.count("identity.signer.add"), 1);
}

}  // namespace
}  // namespace velk::dashboard::testing
