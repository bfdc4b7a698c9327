// An app granted an identity may have the core sign its documents, but not
// the identity's own document: an entry of it signed by the identity's
// signer would make any key it names a signer, to every core that checks a
// proof and to every device whose store takes the entry.
#include <optional>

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

// A genesis is taken only under the creation claim of an identity: the
// app's signature of a made-up genesis's uid under a claim it may have
// signed (its own note's creation, or an edit of a root of its choosing) is
// no genesis of Ann's key.
TEST_F(GrantedAppSigning, AnAppsDocumentSignatureIsNoGenesis) {
  bytes twin = cb::map({{"name", cb::text("Ann's twin")},
                        {"time", cb::uint(5)},
                        {"_type", cb::text("identity")},
                        {"signers", cb::array({cb::map({{"pubkey", cb::blob(a.pubkey)}})})}});
  bytes uid(32);
  velk_sha256(twin.data(), twin.size(), uid.data());
  bytes made_up_root(32, 0x5a);
  for (const bytes& claim : {create_claim("note", 5), edit_claim(made_up_root, 5)}) {
    bytes answer = sign(uid, claim);
    const bytes signature = bytes_at(answer, "data.sign");
    ASSERT_EQ(signature.size(), 64u) << "the app's own entry is signed: " << diag(answer);
    bytes verdict = chat->call("identity.verifyGenesis", cb::array({cb::blob(twin), cb::blob(signature), cb::blob(claim)}));
    EXPECT_NE(diag(verdict).find("\"data\": false"), std::string::npos) << diag(verdict);
  }
}

// Who an identity trusts is its owner's to change, as who it is: the
// documents the dashboard acts on for it (a contact, which every device of
// the identity that stores it befriends; a contact or join request, whose
// "accepted" makes a contact or a signer; a join window; the roots it pulls
// for) are not created for an app that is not an admin app. The admin app
// still creates them, and the granted app its own documents.
TEST_F(GrantedAppSigning, WhoTheIdentityTrustsIsNotSignedForAGrantedApp) {
  for (const char* type : {"contact", "request", "pullRoots"}) {
    SCOPED_TRACE(type);
    const bytes claim = create_claim(type, 1000);
    bytes answer = sign(hash, claim);
    EXPECT_EQ(int_at(answer, "data.code"), 403) << diag(answer);
    EXPECT_TRUE(bytes_at(answer, "data.sign").empty()) << "signed: " << diag(answer);
    bytes by_admin = a.admin->call("identity.sign", cb::array({cb::blob(a.uid), cb::blob(hash), cb::blob(claim)}));
    EXPECT_EQ(bytes_at(by_admin, "data.sign").size(), 64u) << diag(by_admin);
  }
  for (const char* type : {"contacts", "Contact", "chat-contact"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(bytes_at(sign(hash, create_claim(type, 1000)), "data.sign").size(), 64u);
  }
}

// Every other use of an identity's key, as an app could ask for it: a
// link's handshake (each side signs SHA-256 of "client" or "server" and the
// DH secret, which is what signing that data without a claim gives), a
// certificate (the exported identity), a presence record, and claims that
// only resemble a document claim. Each is refused; the app's own documents
// are still signed, and the admin app still gets what it asks for.
TEST_F(GrantedAppSigning, AGrantedAppGetsNoSignatureForAnyOtherUseOfTheKey) {
  const bytes secret(384, 0x3C);
  const bytes client = cb::cat(bytes{'c', 'l', 'i', 'e', 'n', 't'}, secret);
  const bytes server = cb::cat(bytes{'s', 'e', 'r', 'v', 'e', 'r'}, secret);
  bytes client_hash(32);
  velk_sha256(client.data(), client.size(), client_hash.data());
  const bytes export_bytes = exported(a.uid, "Ann", stranger);
  const bytes presence = cb::cat(bytes{'p', 'r', 'e', 's', 'e', 'n', 'c', 'e', 0, 0, 0, 0, 0, 0, 0, 9},
                                 cb::map({{"v", cb::uint(1)}}));
  const bytes note_root(32, 0x6E);
  const bytes note = edit_claim(note_root, 1000);
  struct row {
    const char* name;
    bytes data;
    std::optional<bytes> claim;
  };
  const row rows[] = {
      {"a link's client signature", client, std::nullopt},
      {"a link's server signature", server, std::nullopt},
      {"a link hash without claim", client_hash, std::nullopt},
      {"a certificate", export_bytes, std::nullopt},
      {"a presence record", presence, std::nullopt},
      {"a document claim over data that is no entry hash", client, note},
      {"a claim that is no document claim", hash, bytes{'c', 'l', 'a', 'i', 'm'}},
      {"a claim with an extra key",
       hash, cb::map({{"root", cb::blob(note_root)}, {"time", cb::uint(1000)}, {"intent", cb::text("edit")},
                      {"x", cb::uint(1)}})},
      {"a claim with a repeated key",
       hash, cb::map({{"root", cb::blob(note_root)}, {"time", cb::uint(1000)}, {"time", cb::uint(1)},
                      {"intent", cb::text("edit")}})},
      {"a claim with its keys in another order",
       hash, cb::map({{"intent", cb::text("edit")}, {"root", cb::blob(note_root)}, {"time", cb::uint(1000)}})},
      {"a claim of indefinite length", hash, cb::cat(cb::cat(bytes{0xBF}, bytes(note.begin() + 1, note.end())), {0xFF})},
      {"a tagged claim", hash, cb::cat(bytes{0xD8, 0x18}, note)},
      {"a claim whose time is not in its shortest form",
       hash, cb::cat(cb::cat(cb::cat(bytes{0xA3}, cb::text("root")), cb::blob(note_root)),
                     cb::cat(cb::cat(cb::text("time"), bytes{0x19, 0x00, 0x05}),
                             cb::cat(cb::text("intent"), cb::text("edit"))))},
      {"a claim with a byte after it", hash, cb::cat(note, {0x00})},
      {"a claim whose root is text", hash,
       cb::map({{"root", cb::text(std::string(32, 'r'))}, {"time", cb::uint(1000)}, {"intent", cb::text("edit")}})},
      {"a claim of another intent", hash,
       cb::map({{"time", cb::uint(1)}, {"type", cb::text("note")}, {"intent", cb::text("delete")}})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes args = r.claim ? cb::array({cb::blob(a.uid), cb::blob(r.data), cb::blob(*r.claim)})
                         : cb::array({cb::blob(a.uid), cb::blob(r.data)});
    bytes answer = chat->call("identity.sign", args);
    const bytes signature = bytes_at(answer, "data.sign");
    EXPECT_EQ(int_at(answer, "data.code"), 403) << diag(answer);
    if (signature.size() == 64 && !r.claim) {
      bytes digest(32);
      velk_sha256(r.data.data(), r.data.size(), digest.data());
      EXPECT_EQ(ed25519_verify(signature.data(), digest.data(), 32, a.pubkey.data()), 0)
          << "a signature of SHA-256 of the data, as a link's handshake signs its hash";
    }
    bytes by_admin = a.admin->call("identity.sign", args);
    EXPECT_EQ(bytes_at(by_admin, "data.sign").size(), 64u) << diag(by_admin);
  }
  // The control: the app's own document, and the app checks its signature.
  bytes answer = sign(hash, note);
  const bytes signature = bytes_at(answer, "data.sign");
  ASSERT_EQ(signature.size(), 64u) << diag(answer);
  bytes verified = chat->call("identity.verify", cb::array({cb::blob(a.uid), cb::blob(hash), cb::blob(signature),
                                                            cb::blob(bytes_at(answer, "data.signerId")), cb::blob(note)}));
  EXPECT_NE(diag(verified).find("\"data\": true"), std::string::npos) << diag(verified);
}

}  // namespace
}  // namespace velk_test
