// A key the owner declined stays declined on this core for every one of its
// identities (they share one identity table), until the owner accepts a
// request that key signed: no request, proof or answer makes it a signer of
// a contact here.
#include <filesystem>
#include <fstream>

#include "certificates.h"
#include "e2e_fixture.h"
#include "invitation_answer.h"
#include "signer_entries.h"
#include "test_peer.h"

namespace velk_test {
namespace {

// Victor's laptop made his identity (its genesis's only signer) and added
// his phone. Bob's core holds two identities of Bob's: "Bob" and "Bob at
// work".
class DeclinedKey : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(71);
    b.make_identity("Bob");
    work = b.create_identity("Bob at work");
  }

  // A contact-request link to `luid` from a peer acting as `uid` with `key`,
  // presenting `cert`: the reply's status, its error code, or "cert" when
  // the core answered with its certificate (which the requester takes as
  // accepted).
  std::string ask(const bytes& luid, const bytes& uid, const peer_keys& key, const bytes& cert) {
    test_peer p(uid, key, key);
    if (!p.handshake(b.port, luid, b.host_id, true)) return "no link";
    auto reply = p.call("contactRequest", cb::array({cert}), 1);
    if (!reply) return "no reply";
    if (auto code = int_at(*reply, "data.code")) return std::to_string(*code);
    std::string status = text_at(*reply, "data.status");
    if (!status.empty()) return status;
    return bytes_at(*reply, "data.data").empty() ? diag(*reply) : "cert";
  }
  std::string ask_as_victor(const bytes& luid, const peer_keys& key) {
    return ask(luid, victor.uid, key, &key == &laptop ? from_laptop : from_phone);
  }
  // The laptop's request naming a host of its own at `transport`.
  std::string ask_as_laptop_at(const bytes& luid, const bytes& host_id, const std::string& transport) {
    return ask(luid, victor.uid, laptop,
               certificate(exported_at(victor.uid, "Victor", laptop, host_id, transport), laptop, laptop, bytes{0xA0},
                           proof_of(victor.document)));
  }

  // Victor as the owner adds him from a code listing `listed`: the import's
  // reply.
  bytes import_victor(const std::vector<const peer_keys*>& listed) {
    return b.admin->call("identity.contact.import", cb::array({cb::blob(exported(victor.uid, "Victor", listed))}));
  }

  void decide(const char* op, const bytes& luid, const bytes& ruid) {
    bytes reply = b.admin->call(op, cb::array({cb::blob(luid), cb::blob(ruid)}));
    ASSERT_NE(diag(reply).find("true"), std::string::npos) << op << diag(reply) << b.proc.log();
  }

  // Whether a normal link from Victor's `key` to `luid` comes up.
  bool links_as_victor(const peer_keys& key, const bytes& luid) {
    test_peer p(victor.uid, key, key);
    bytes luid_key = bytes_at(b.admin->call("identity.export", cb::array({cb::blob(luid)})), "data.signers.0.pubkey");
    p.know(luid, luid_key);
    return p.handshake(b.port, luid, b.host_id, false) && p.answers_ping();
  }

  std::string victor_as_stored() { return diag(b.admin->call("identity.get", cb::array({cb::blob(victor.uid)}))); }

  node b;
  bytes work;
  peer_keys laptop{81}, phone{82};
  genesis_made victor = genesis_of("Victor", laptop, 9);
  bytes from_laptop =
      certificate(exported(victor.uid, "Victor", laptop), laptop, laptop, bytes{0xA0}, proof_of(victor.document));
  // The phone's proof leaves the laptop a signer: it is the genesis's.
  bytes from_phone = certificate(exported(victor.uid, "Victor", phone), phone, phone, bytes{0xA0},
                                 proof_of(victor.document, {added_by(victor, laptop, phone)}));
};

// Bob declines the laptop; the phone then asks "Bob at work" and is
// accepted there, and Bob accepts the phone too. Whether the laptop was
// declined before or after the phone's acceptance stored it (as the
// genesis's signer), it ends up no signer of Victor here and links to
// neither identity; the phone, which the owner compared, does.
TEST_F(DeclinedKey, ADeclinedKeyIsNoSignerThroughAnotherIdentitysAcceptance) {
  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");
  decide("identity.contact.request.decline", b.uid, victor.uid);
  EXPECT_EQ(ask_as_victor(b.uid, laptop), "460");
  // Declined for every identity of this core, contact or join alike.
  EXPECT_EQ(ask_as_victor(work, laptop), "460");
  std::string code = text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(work)})), "data.code");
  genesis_made device = genesis_of("Victor's laptop", laptop, 10);
  EXPECT_EQ(ask(work, device.uid, laptop,
                certificate(exported(device.uid, "Victor's laptop", laptop), laptop, laptop, join_meta_map(code),
                            proof_of(device.document))),
            "460");

  ASSERT_EQ(ask_as_victor(work, phone), "pending");
  decide("identity.contact.request.accept", work, victor.uid);
  EXPECT_TRUE(mentions(victor_as_stored(), signer_id_of(phone))) << victor_as_stored();
  EXPECT_FALSE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  ASSERT_EQ(ask_as_victor(b.uid, phone), "pending");
  decide("identity.contact.request.accept", b.uid, victor.uid);
  EXPECT_FALSE(links_as_victor(laptop, b.uid)) << b.proc.log();
  EXPECT_FALSE(links_as_victor(laptop, work)) << b.proc.log();
  EXPECT_TRUE(links_as_victor(phone, b.uid)) << b.proc.log();
}

TEST_F(DeclinedKey, AKeyStoredBeforeItWasDeclinedGoesWhenTheIdentityBecomesAnotherOnesContact) {
  ASSERT_EQ(ask_as_victor(work, phone), "pending");
  decide("identity.contact.request.accept", work, victor.uid);
  ASSERT_TRUE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");  // a signer of Victor's already
  decide("identity.contact.request.decline", b.uid, victor.uid);
  EXPECT_EQ(ask_as_victor(b.uid, laptop), "460");

  ASSERT_EQ(ask_as_victor(b.uid, phone), "pending");
  decide("identity.contact.request.accept", b.uid, victor.uid);
  EXPECT_FALSE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  EXPECT_FALSE(links_as_victor(laptop, b.uid)) << b.proc.log();
  EXPECT_TRUE(links_as_victor(phone, b.uid)) << b.proc.log();
}

// Accepting a request the declined key itself signed lifts its decline: the
// owner accepted that very key.
TEST_F(DeclinedKey, AcceptingTheKeysOwnRequestLiftsTheDecline) {
  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");
  ASSERT_EQ(ask_as_victor(work, laptop), "pending");
  decide("identity.contact.request.decline", b.uid, victor.uid);
  decide("identity.contact.request.accept", work, victor.uid);
  EXPECT_TRUE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  EXPECT_EQ(ask_as_victor(b.uid, laptop), "pending");
  EXPECT_TRUE(links_as_victor(laptop, work)) << b.proc.log();
}


// The owner added Victor from a code listing only the phone while the
// laptop's requests waited for "Bob" and "Bob at work": the laptop's
// request waiting elsewhere does not make it a key the record holds. Its
// request is not answered as accepted, accepting it is refused and changes
// nothing of Victor's record, also once the phone, the record's only key,
// was declined asking a third identity.
TEST_F(DeclinedKey, AcceptingAKeyTheStoredContactLacksIsRefused) {
  const bytes third = b.create_identity("Bob at home");
  const bytes elsewhere = filled_id(0x5A);
  ASSERT_EQ(ask_as_laptop_at(b.uid, elsewhere, "velk://10.9.8.7:4444"), "pending");
  ASSERT_EQ(ask_as_laptop_at(work, elsewhere, "velk://10.9.8.7:4444"), "pending");
  ASSERT_TRUE(mentions(diag(import_victor({&phone})), victor.uid)) << b.proc.log();
  decide("identity.contact.add", b.uid, victor.uid);

  EXPECT_EQ(ask_as_laptop_at(b.uid, elsewhere, "velk://10.9.8.7:4444"), "403");
  for (bool phone_declined : {false, true}) {
    SCOPED_TRACE(phone_declined ? "the phone declined" : "the phone not declined");
    if (phone_declined) {
      ASSERT_EQ(ask_as_victor(third, phone), "pending");
      decide("identity.contact.request.decline", third, victor.uid);
    }
    bytes accepted =
        b.admin->call("identity.contact.request.accept", cb::array({cb::blob(work), cb::blob(victor.uid)}));
    EXPECT_EQ(int_at(accepted, "data.code"), 409) << diag(accepted);
    std::string stored = victor_as_stored();
    EXPECT_TRUE(mentions(stored, signer_id_of(phone))) << stored;
    EXPECT_FALSE(mentions(stored, signer_id_of(laptop))) << stored;
    EXPECT_FALSE(mentions(stored, elsewhere)) << stored;
    EXPECT_FALSE(mentions(b.contacts(work), victor.uid)) << b.contacts(work);
    EXPECT_NE(b.requests().find("\"status\": \"pending\""), std::string::npos) << b.requests();
  }
}

// A contact another device of the owner's added reaches this core as an
// import of its identity document and, when the document lists a key,
// as that signer added: a key declined here is left out of both, so
// accepting another key of the identity elsewhere does not undo this
// device's decline. An import listing declined keys alone stores nothing.
TEST_F(DeclinedKey, AnImportOrAddedSignerLeavesTheDeclinedKeyOut) {
  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");
  decide("identity.contact.request.decline", b.uid, victor.uid);

  bytes alone = import_victor({&laptop});
  EXPECT_EQ(int_at(alone, "data.code"), 76) << diag(alone);
  EXPECT_EQ(int_at(b.admin->call("identity.get", cb::array({cb::blob(victor.uid)})), "data.code"), 404)
      << victor_as_stored();

  ASSERT_TRUE(mentions(diag(import_victor({&phone, &laptop})), victor.uid)) << b.proc.log();
  decide("identity.contact.add", b.uid, victor.uid);
  bytes added = b.admin->call("identity.signer.add",
                              cb::array({cb::blob(victor.uid), cb::blob(public_key_of(laptop)), cb::text("laptop")}));
  EXPECT_NE(diag(added).find("\"added\": false"), std::string::npos) << diag(added);
  EXPECT_FALSE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  EXPECT_FALSE(links_as_victor(laptop, b.uid)) << b.proc.log();
  EXPECT_TRUE(links_as_victor(phone, b.uid)) << b.proc.log();
}

// The owner declined the laptop, then sends a request of their own from a
// code that lists it: that is choosing the key, and its decline goes. Its
// next request waits for the owner again.
TEST_F(DeclinedKey, ARequestTheOwnerSendsFromACodeListingTheKeyLiftsItsDecline) {
  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");
  decide("identity.contact.request.decline", b.uid, victor.uid);
  ASSERT_EQ(ask_as_victor(work, laptop), "460");
  // Declining is kept listed and not undone by accepting what was declined.
  bytes accepted = b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(victor.uid)}));
  EXPECT_EQ(int_at(accepted, "data.code"), 356) << diag(accepted);

  bytes code = cb::map(
      {{"data", cb::blob(exported_at(victor.uid, "Victor", laptop, filled_id(0x5B), "velk://127.0.0.1:9"))}});
  decide("identity.contact.request.send", work, code);
  EXPECT_EQ(ask_as_victor(work, laptop), "pending");
  decide("identity.contact.request.accept", work, victor.uid);
  EXPECT_TRUE(links_as_victor(laptop, work)) << b.proc.log();
}

// A key declined while a contact's record held it is declined for every
// identity of this core at once: its request to an identity whose contact
// it is is answered "Declined", not with the certificate, and its links
// end and are refused. The record loses the key when another signer stays;
// a record whose only key it is stays as it is (a contact is never left
// without a signer), its key refused all the same.
class DeclinedWhileStored : public DeclinedKey, public ::testing::WithParamInterface<bool> {};

TEST_P(DeclinedWhileStored, IsDeclinedForEveryIdentityAtOnce) {
  const bool beside_phone = GetParam();
  ASSERT_EQ(ask_as_victor(work, beside_phone ? phone : laptop), "pending");
  decide("identity.contact.request.accept", work, victor.uid);
  ASSERT_TRUE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  test_peer open_link(victor.uid, laptop, laptop);
  open_link.know(work, bytes_at(b.admin->call("identity.export", cb::array({cb::blob(work)})), "data.signers.0.pubkey"));
  ASSERT_TRUE(open_link.handshake(b.port, work, b.host_id, false) && open_link.answers_ping()) << b.proc.log();

  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");
  decide("identity.contact.request.decline", b.uid, victor.uid);
  EXPECT_TRUE(open_link.closed_by_core()) << b.proc.log();
  EXPECT_EQ(ask_as_victor(work, laptop), "460");
  EXPECT_FALSE(links_as_victor(laptop, work)) << b.proc.log();
  EXPECT_EQ(mentions(victor_as_stored(), signer_id_of(laptop)), !beside_phone) << victor_as_stored();
  EXPECT_TRUE(mentions(b.contacts(work), victor.uid)) << b.contacts(work);
  if (beside_phone) {
    EXPECT_TRUE(links_as_victor(phone, work)) << b.proc.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Signers, DeclinedWhileStored, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BesideAnotherKey" : "AsTheOnlyKey";
                         });

// Victor {laptop, phone} is Bob's contact at work; the laptop is declined
// on "Bob" while the identity file cannot be replaced (a folder holds the
// name it is written through). The decline stands, and the laptop is no
// signer of Victor's once the core starts again.
TEST_F(DeclinedKey, ADeclineTheIdentityFileMissedIsCompletedAtTheNextStart) {
  ASSERT_EQ(ask_as_victor(work, phone), "pending");
  decide("identity.contact.request.accept", work, victor.uid);
  ASSERT_TRUE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored();
  ASSERT_EQ(ask_as_victor(b.uid, laptop), "pending");

  const std::filesystem::path blocker = b.proc.dir() / "velk_identity_db.cbor.tmp";
  std::filesystem::create_directory(blocker);
  std::ofstream(blocker / "held") << "x";
  decide("identity.contact.request.decline", b.uid, victor.uid);
  std::filesystem::remove_all(blocker);

  b.restart();
  EXPECT_FALSE(mentions(victor_as_stored(), signer_id_of(laptop))) << victor_as_stored() << b.proc.log();
  EXPECT_TRUE(mentions(victor_as_stored(), signer_id_of(phone))) << victor_as_stored();
  EXPECT_EQ(ask_as_victor(work, laptop), "460");
  EXPECT_TRUE(links_as_victor(phone, work)) << b.proc.log();
}

// Sly's key asks this core and its owner declines it. A request this core
// sends to a code listing that key is the owner's choice of it: sent after
// the decline, it lifts it; sent before, an answer that key signs is
// refused, and another key's answer stores it as none of Sly's signers. An
// identity this device joins is its own: it keeps every signer the answer
// lists, a key declined here too.
class DeclinedKeyAnswer : public AnswerBinding {
 protected:
  void SetUp() override {
    AnswerBinding::SetUp();
    also_listed = {&second};
  }

  // Sly's key asks Ann and the owner declines it.
  void decline_invited() {
    ASSERT_EQ(ask_as_invited(), "pending") << a.proc.log();
    bytes declined = a.admin->call("identity.contact.request.decline", cb::array({cb::blob(a.uid), cb::blob(asked)}));
    ASSERT_NE(diag(declined).find("true"), std::string::npos) << diag(declined);
  }

  std::string ask_as_invited() {
    test_peer p(asked, invited, invited);
    if (!p.handshake(a.port, a.uid, a.host_id, true)) return "no link";
    auto reply = p.call(
        "contactRequest",
        cb::array({certificate(exported(asked, "Sly", invited), invited, invited, bytes{0xA0}, sly_proof())}), 1);
    if (!reply) return "no reply";
    auto code = int_at(*reply, "data.code");
    return code ? std::to_string(*code) : text_at(*reply, "data.status");
  }

  // Sly's answer signed by `by`, listing both of Sly's keys (and, for a
  // join, this device's own).
  bytes answer_by(const peer_keys& by, const bytes& own = {}) const {
    const peer_keys& other = &by == &invited ? second : invited;
    bytes signers = cb::cat(cb::cat(cb::head(4, own.empty() ? 2 : 3), cb::map({{"pubkey", cb::blob(public_key_of(by))}})),
                            cb::map({{"pubkey", cb::blob(public_key_of(other))}}));
    if (!own.empty()) signers = cb::cat(signers, cb::map({{"pubkey", cb::blob(own)}}));
    bytes data = cb::map({{"uid", cb::blob(asked)}, {"name", cb::text("Sly")}, {"signers", signers}});
    bytes proof = &by == &invited ? sly_proof() : proof_of(sly.document, {added_by(sly, invited, second)});
    return certificate(data, by, by, bytes{0xA0}, proof);
  }

  bytes own_key_of(const bytes& uid) {
    return bytes_at(a.admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
  }

  std::string sly_as_stored() { return diag(a.admin->call("identity.get", cb::array({cb::blob(asked)}))); }

  peer_keys second{45};  // a device Sly's first one added
};

TEST_F(DeclinedKeyAnswer, ARequestSentAfterTheDeclineLiftsIt) {
  decline_invited();
  ASSERT_EQ(ask_as_invited(), "460");
  int dialled = dial(a.uid, {});
  ASSERT_GE(dialled, 0) << a.proc.log();
  // Asking again, it waits for the owner once more.
  EXPECT_EQ(ask_as_invited(), "pending");
  answer(a.uid, {}, invited, answer_by(invited), dialled);
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log();
  EXPECT_TRUE(mentions(sly_as_stored(), signer_id_of(invited))) << sly_as_stored();
  EXPECT_TRUE(mentions(a.contacts(a.uid), asked)) << a.contacts(a.uid);
}

TEST_F(DeclinedKeyAnswer, AContactAnswerNeverStoresAKeyDeclinedSinceTheRequestWent) {
  const bytes work = a.create_identity("Ann at work");
  int to_ann = dial(a.uid, {});
  int to_work = dial(work, {});
  ASSERT_GE(to_ann, 0) << a.proc.log();
  ASSERT_GE(to_work, 0) << a.proc.log();
  decline_invited();

  answer(a.uid, {}, invited, answer_by(invited), to_ann);
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected")) << a.proc.log();
  EXPECT_NE(a.proc.log().find("answer signed by a key declined on this device"), std::string::npos) << a.proc.log();
  EXPECT_FALSE(mentions(a.contacts(a.uid), asked)) << a.contacts(a.uid);

  answer(work, {}, second, answer_by(second), to_work);
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log();
  EXPECT_TRUE(mentions(sly_as_stored(), signer_id_of(second))) << sly_as_stored();
  EXPECT_FALSE(mentions(sly_as_stored(), signer_id_of(invited))) << sly_as_stored();
}

TEST_F(DeclinedKeyAnswer, AJoinedIdentityKeepsEverySignerItsAnswerLists) {
  const bytes refused = a.create_identity("new device");
  const bytes joining = a.create_identity("another new device");
  int refused_link = dial(refused, join_meta_map("123456"));
  int joining_link = dial(joining, join_meta_map("123456"));
  ASSERT_GE(refused_link, 0) << a.proc.log();
  ASSERT_GE(joining_link, 0) << a.proc.log();
  decline_invited();

  answer(refused, join_meta_map("123456"), invited, answer_by(invited, own_key_of(refused)), refused_link);
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected")) << a.proc.log();
  EXPECT_EQ(a.proc.log().find("join-identity: Now acting as 'Sly'"), std::string::npos) << a.proc.log();

  const bytes own = own_key_of(joining);
  answer(joining, join_meta_map("123456"), second, answer_by(second, own), joining_link);
  ASSERT_TRUE(wait_until([&] { return a.proc.log().find("join-identity: Now acting as 'Sly'") != std::string::npos; }))
      << a.proc.log();
  velk_signer mine;
  std::memcpy(mine.public_key, own.data(), 32);
  bytes own_id(32);
  velk_signer_id(mine.public_key, own_id.data());
  std::string sly = sly_as_stored();
  EXPECT_TRUE(mentions(sly, signer_id_of(second))) << sly;
  EXPECT_TRUE(mentions(sly, signer_id_of(invited))) << sly;
  EXPECT_TRUE(mentions(sly, own_id)) << sly;
  // Sly's first device links to this one as a device of Sly's own.
  test_peer device(asked, invited, invited);
  velk_identity_add_signer(&device.db, asked.data(), mine);
  EXPECT_TRUE(device.handshake(a.port, asked, a.host_id, false) && device.answers_ping()) << a.proc.log();
}

}  // namespace
}  // namespace velk_test
