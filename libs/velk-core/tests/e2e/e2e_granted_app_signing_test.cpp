// An app granted an identity may have the core sign its documents, but not
// the identity's own document: an entry of it signed by the identity's
// signer would make any key it names a signer, to every core that checks a
// proof and to every device whose store takes the entry.
#include "certificates.h"
#include "e2e_fixture.h"
#include "signer_entries.h"
#include "test_peer.h"

namespace velk_test {
namespace {

// Document claims as the document store writes them (canonical key order).
bytes edit_claim(const bytes& root, uint64_t time) {
  return cb::map({{"root", cb::blob(root)}, {"time", cb::uint(time)}, {"intent", cb::text("edit")}});
}
bytes create_claim(const std::string& type, uint64_t time) {
  return cb::map({{"time", cb::uint(time)}, {"type", cb::text(type)}, {"intent", cb::text("create")}});
}

class GrantedAppSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start(61);
    a.make_identity("Ann");
    b.start(62);
    b.make_identity("Bob");
    bytes wsid;
    chat = a.app("chat", "chat", a.uid, &wsid);
    edit.uid = a.uid;
    edit.time = 1000;
    edit.update = push_signer(stranger.pub);
    const bytes envelope = entry_envelope(edit);
    hash.resize(32);
    velk_sha256(envelope.data(), envelope.size(), hash.data());
  }

  // identity.sign of `data` for Ann with `claim`, as the granted app asks.
  bytes sign(const bytes& data, const bytes& claim) {
    return chat->call("identity.sign", cb::array({cb::blob(a.uid), cb::blob(data), cb::blob(claim)}));
  }

  node a, b;
  std::unique_ptr<app_client> chat;
  peer_keys stranger{63};
  // The edit of Ann's document that makes the stranger's key a signer, and
  // its hash (what identity.sign signs).
  entry_fields edit;
  bytes hash;
};

// The edit of Ann's document that makes the stranger's key S a signer, in
// the forms a claim can name an identity's document by: the honest claim,
// its keys in another order, a second "root" behind another one, extra
// keys, the root of a contact's document, and the genesis of a new identity
// (which would make Ann's key its signer). None is signed; an app's own
// documents still are, and the owner's admin app signs the edit.
TEST_F(GrantedAppSigning, AnEntryOfTheIdentitysOwnDocumentIsNotSignedForAGrantedApp) {
  const bytes other_root(32, 0x5D);
  peer_keys bobs{64};
  a.admin->call("identity.contact.import", cb::array({cb::blob(exported(b.uid, "Bob", bobs))}));
  struct row {
    const char* name;
    bytes claim;
  };
  const row rows[] = {
      {"the entry's own claim", entry_claim(edit)},
      {"keys in another order",
       cb::map({{"time", cb::uint(1000)}, {"root", cb::blob(a.uid)}, {"intent", cb::text("edit")}})},
      {"a second root behind another",
       cb::map({{"intent", cb::text("edit")}, {"root", cb::blob(other_root)}, {"root", cb::blob(a.uid)},
                {"time", cb::uint(1000)}})},
      {"extra keys", cb::map({{"intent", cb::text("edit")}, {"root", cb::blob(a.uid)}, {"time", cb::uint(1000)},
                              {"note", cb::text("x")}})},
      {"a contact's document", cb::map({{"intent", cb::text("edit")}, {"root", cb::blob(b.uid)}, {"time", cb::uint(7)}})},
      {"the genesis of a new identity naming Ann's key",
       cb::map({{"time", cb::uint(1)}, {"type", cb::text("identity")}, {"intent", cb::text("create")}})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes answer = sign(hash, r.claim);
    EXPECT_EQ(int_at(answer, "data.code"), 403) << diag(answer);
    EXPECT_TRUE(bytes_at(answer, "data.sign").empty()) << "signed: " << diag(answer);
  }
  // A document of the app's own (its root is no identity) is signed.
  EXPECT_EQ(bytes_at(sign(hash, edit_claim(other_root, 1000)), "data.sign").size(), 64u);
  EXPECT_EQ(bytes_at(sign(hash, create_claim("note", 1)), "data.sign").size(), 64u);
  // The admin app (the owner's dashboard) still signs the identity's edits.
  bytes by_admin = a.admin->call("identity.sign", cb::array({cb::blob(a.uid), cb::blob(hash), cb::blob(entry_claim(edit))}));
  EXPECT_EQ(bytes_at(by_admin, "data.sign").size(), 64u) << diag(by_admin);
}

// What such a signature did: S asks Bob as Ann with the signed entry as its
// proof, and once the owner accepts, Bob's core holds S as Ann's signer.
// The signature is the same whichever way round the entry's hash and claim
// are given (the digest XORs their hashes), so the app asks both ways; now
// it gets no signature to build that proof from either way.
TEST_F(GrantedAppSigning, AStrangerKeyCannotBecomeTheIdentitysSignerThroughAGrantedApp) {
  struct ask {
    const char* name;
    bytes data, claim;
  };
  const ask asks[] = {{"the entry's hash with its claim", hash, entry_claim(edit)},
                      {"the claim as data, the hash as claim", entry_claim(edit), hash}};
  for (const ask& q : asks) {
    SCOPED_TRACE(q.name);
    bytes answer = sign(q.data, q.claim);
    const bytes signature = bytes_at(answer, "data.sign");
    if (signature.size() == 64) {
      const bytes entry = signed_entry(edit, bytes_at(answer, "data.signerId"), signature);
      test_peer s(a.uid, stranger, stranger);
      ASSERT_TRUE(s.handshake(b.port, b.uid, b.host_id, true)) << b.proc.log();
      auto reply = s.call("contactRequest",
                          cb::array({certificate(exported(a.uid, "Ann", stranger), stranger, stranger, bytes{0xA0},
                                                 proof_of(a.genesis, {entry}))}),
                          1);
      ASSERT_TRUE(reply) << b.proc.log();
      b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
      bytes got = b.admin->call("identity.get", cb::array({cb::blob(a.uid)}));
      FAIL() << "the app had the stranger's key signed into Ann's document; Bob's core now holds\n" << diag(got);
    }
    EXPECT_EQ(int_at(answer, "data.code"), 403) << diag(answer);
  }
}

// The genesis of a new identity listing Ann's key, asked for with the
// creation claim as data and the new uid as claim: had it been signed,
// identity.verifyGenesis would take it as that identity's own.
TEST_F(GrantedAppSigning, AGenesisAskedForTheOtherWayRoundIsNotSigned) {
  bytes listing_ann = cb::map({{"name", cb::text("Ann's twin")},
                               {"time", cb::uint(5)},
                               {"_type", cb::text("identity")},
                               {"signers", cb::array({cb::map({{"pubkey", cb::blob(a.pubkey)}})})}});
  bytes uid(32);
  velk_sha256(listing_ann.data(), listing_ann.size(), uid.data());
  const bytes creation = create_claim("identity", 5);
  bytes answer = sign(creation, uid);
  EXPECT_EQ(int_at(answer, "data.code"), 403) << diag(answer);
  const bytes signature = bytes_at(answer, "data.sign");
  if (signature.size() == 64) {
    bytes verdict =
        chat->call("identity.verifyGenesis", cb::array({cb::blob(listing_ann), cb::blob(signature), cb::blob(creation)}));
    ADD_FAILURE() << "identity.verifyGenesis of the app's signature: " << diag(verdict);
  }
}

}  // namespace
}  // namespace velk_test
