// A key the owner declined stays declined on this core for every one of its
// identities (they share one identity table), until the owner accepts a
// request that key signed: no request, proof or answer makes it a signer of
// a contact here.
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
  // presenting `cert`: the reply's status, or its error code.
  std::string ask(const bytes& luid, const bytes& uid, const peer_keys& key, const bytes& cert) {
    test_peer p(uid, key, key);
    if (!p.handshake(b.port, luid, b.host_id, true)) return "no link";
    auto reply = p.call("contactRequest", cb::array({cert}), 1);
    if (!reply) return "no reply";
    auto code = int_at(*reply, "data.code");
    return code ? std::to_string(*code) : text_at(*reply, "data.status");
  }
  std::string ask_as_victor(const bytes& luid, const peer_keys& key) {
    return ask(luid, victor.uid, key, &key == &laptop ? from_laptop : from_phone);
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


// This core's owner declined Sly's key when it asked. An answer to this
// core's own request to Sly's code, contact or join, counts no more when
// that key signed it, and stores that key as none of Sly's signers when
// another key of the code signed it.
class DeclinedKeyAnswer : public AnswerBinding {
 protected:
  void SetUp() override {
    AnswerBinding::SetUp();
    also_listed = {&second};
    test_peer p(asked, invited, invited);
    ASSERT_TRUE(p.handshake(a.port, a.uid, a.host_id, true)) << a.proc.log();
    auto parked = p.call(
        "contactRequest",
        cb::array({certificate(exported(asked, "Sly", invited), invited, invited, bytes{0xA0}, sly_proof())}), 1);
    ASSERT_EQ(text_at(parked.value_or(bytes{}), "data.status"), "pending") << a.proc.log();
    a.admin->call("identity.contact.request.decline", cb::array({cb::blob(a.uid), cb::blob(asked)}));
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

  std::string sly_as_stored() { return diag(a.admin->call("identity.get", cb::array({cb::blob(asked)}))); }

  peer_keys second{45};  // a device Sly's first one added
};

TEST_F(DeclinedKeyAnswer, AContactAnswerNeverStoresTheDeclinedKey) {
  answer(a.uid, {}, invited, answer_by(invited));
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected")) << a.proc.log();
  EXPECT_NE(a.proc.log().find("answer signed by a key declined on this device"), std::string::npos) << a.proc.log();
  EXPECT_FALSE(mentions(a.contacts(a.uid), asked)) << a.contacts(a.uid);

  answer(a.uid, {}, second, answer_by(second));
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log();
  EXPECT_TRUE(mentions(sly_as_stored(), signer_id_of(second))) << sly_as_stored();
  EXPECT_FALSE(mentions(sly_as_stored(), signer_id_of(invited))) << sly_as_stored();
}

TEST_F(DeclinedKeyAnswer, AJoinAnswerNeverStoresTheDeclinedKey) {
  bytes temporary = a.create_identity("new device");
  bytes own = bytes_at(a.admin->call("identity.export", cb::array({cb::blob(temporary)})), "data.signers.0.pubkey");
  answer(temporary, join_meta_map("123456"), invited, answer_by(invited, own));
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected")) << a.proc.log();
  EXPECT_EQ(a.proc.log().find("join-identity: Now acting as 'Sly'"), std::string::npos) << a.proc.log();

  answer(temporary, join_meta_map("123456"), second, answer_by(second, own));
  ASSERT_TRUE(wait_until([&] { return a.proc.log().find("join-identity: Now acting as 'Sly'") != std::string::npos; }))
      << a.proc.log();
  EXPECT_TRUE(mentions(sly_as_stored(), signer_id_of(second))) << sly_as_stored();
  EXPECT_FALSE(mentions(sly_as_stored(), signer_id_of(invited))) << sly_as_stored();
}

}  // namespace
}  // namespace velk_test
