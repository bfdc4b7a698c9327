// Contact and join requests between two real cores on loopback.
#include "e2e_fixture.h"
#include "signer_entries.h"

namespace velk_test {
namespace {

bytes join_meta(const std::string& code) {
  return cb::blob(cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}}));
}

std::string send_request(node& from, const bytes& luid, const bytes& invitation, const bytes& meta = {}) {
  bytes args = meta.empty() ? cb::array({cb::blob(luid), invitation}) : cb::array({cb::blob(luid), invitation, meta});
  return diag(from.admin->call("identity.contact.request.send", args));
}

TEST(E2eContacts, AcceptedDeclinedAndAlreadyContact) {
  node a, b;
  a.start(1);
  b.start(2);
  a.make_identity("Ann");
  b.make_identity("Bob");

  // Accepted: parked at B until its owner decides, then contacts both ways.
  EXPECT_NE(send_request(a, a.uid, b.invitation("Bob")).find("true"), std::string::npos);
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log() << b.proc.log();
  std::string listed = b.requests();
  EXPECT_TRUE(mentions(listed, a.uid)) << listed;
  EXPECT_NE(listed.find("\"kind\": \"contact\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"status\": \"pending\""), std::string::npos) << listed;
  EXPECT_FALSE(mentions(a.contacts(a.uid), b.uid));
  EXPECT_NE(diag(b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(a.uid)})))
                .find("true"),
            std::string::npos);
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log() << b.proc.log();
  EXPECT_TRUE(mentions(a.contacts(a.uid), b.uid)) << a.proc.log();
  EXPECT_TRUE(mentions(b.contacts(b.uid), a.uid));
  EXPECT_FALSE(mentions(b.requests(), a.uid));

  // Already a contact: the certificate comes back at once, nothing is parked.
  send_request(a, a.uid, b.invitation("Bob"));
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log();
  EXPECT_NE(b.proc.log().find("contactRequest: already satisfied"), std::string::npos);
  EXPECT_FALSE(mentions(b.requests(), a.uid));

  // Declined: pushed to the live requester, and answered 460 the next time.
  bytes other = a.create_identity("Ann's other");
  send_request(a, other, b.invitation("Bob"));
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log() << b.proc.log();
  EXPECT_NE(diag(b.admin->call("identity.contact.request.decline", cb::array({cb::blob(b.uid), cb::blob(other)})))
                .find("true"),
            std::string::npos);
  ASSERT_TRUE(a.wait_signal("contactRequest.declined")) << a.proc.log() << b.proc.log();
  EXPECT_NE(a.proc.log().find("Contact request declined by remote core (pushed)"), std::string::npos);
  send_request(a, other, b.invitation("Bob"));
  ASSERT_TRUE(a.wait_signal("contactRequest.declined")) << a.proc.log();
  EXPECT_NE(a.proc.log().find("Contact request declined by remote core (460)"), std::string::npos);
  EXPECT_FALSE(mentions(a.contacts(other), b.uid));
}

TEST(E2eJoin, WrongCodesLockTheWindowThenTheRightCodeJoins) {
  node a, b;
  a.start(3);
  b.start(4);
  b.make_identity("Bob");
  bytes temporary = a.create_identity("new device");
  std::string code = text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code");
  ASSERT_EQ(code.size(), 6u);
  std::string wrong = code == "000000" ? "111111" : "000000";

  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    send_request(a, temporary, b.invitation("Bob"), join_meta(wrong));
    ASSERT_TRUE(a.wait_signal("contactRequest.rejected")) << a.proc.log() << b.proc.log();
    std::string line = "wrong code (" + std::to_string(attempt) + "/5)";
    EXPECT_TRUE(wait_until([&] { return b.proc.log().find(line) != std::string::npos; })) << b.proc.log();
  }
  EXPECT_NE(a.proc.log().find("Contact request rejected by remote core (403)"), std::string::npos);
  ASSERT_TRUE(b.wait_signal("joinMode.locked")) << b.proc.log();
  // Locked: even the right code finds no window now.
  send_request(a, temporary, b.invitation("Bob"), join_meta(code));
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected"));
  EXPECT_NE(b.proc.log().find("join-identity request rejected: join mode not enabled for 'Bob'"), std::string::npos);

  code = text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code");
  send_request(a, temporary, b.invitation("Bob"), join_meta(code));
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log() << b.proc.log();
  EXPECT_NE(b.requests().find("\"kind\": \"join\""), std::string::npos) << b.requests();
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(temporary)}));
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log() << b.proc.log();
  EXPECT_NE(a.proc.log().find("join-identity: Now acting as 'Bob'"), std::string::npos) << a.proc.log();

  // Both cores hold the identity with two signers; the temporary one is gone.
  for (node* n : {&a, &b}) {
    bytes got = n->admin->call("identity.get", cb::array({cb::blob(b.uid)}));
    EXPECT_EQ(bytes_at(got, "data.signers.1.signerId").size(), 32u) << diag(got);
    EXPECT_TRUE(bytes_at(got, "data.signers.2.signerId").empty()) << diag(got);
  }
  EXPECT_EQ(int_at(a.admin->call("identity.get", cb::array({cb::blob(temporary)})), "data.code"), 404);
  // And A now acts as Bob: it can sign for the identity.
  bytes signed_doc = a.admin->call("identity.sign", cb::array({cb::blob(b.uid), cb::blob(bytes(32, 9))}));
  EXPECT_EQ(diag(signed_doc).find("\"err\""), std::string::npos) << diag(signed_doc);
}

// A device that joined Bob signs Bob's requests with its own key, which
// Bob's genesis does not list: another core takes them only once the
// device carries the identity entry by which Bob's first device added it.
TEST(E2eProof, AJoinedDeviceProvesItsKeyWithTheEntryThatAddedIt) {
  node first, joined, c;
  first.start(7);
  joined.start(8);
  c.start(9);
  first.make_identity("Bob");
  c.make_identity("Cy");
  bytes temporary = joined.create_identity("new device");
  bytes own_key = bytes_at(joined.admin->call("identity.export", cb::array({cb::blob(temporary)})),
                           "data.signers.0.pubkey");
  std::string code = text_at(first.admin->call("identity.join.enable", cb::array({cb::blob(first.uid)})), "data.code");
  send_request(joined, temporary, first.invitation("Bob"), join_meta(code));
  ASSERT_TRUE(joined.wait_signal("contactRequest.pending")) << joined.proc.log() << first.proc.log();
  first.admin->call("identity.contact.request.accept", cb::array({cb::blob(first.uid), cb::blob(temporary)}));
  ASSERT_TRUE(joined.wait_signal("contactRequestAccepted")) << joined.proc.log() << first.proc.log();

  // Without the entry: refused, as from anyone claiming Bob.
  send_request(joined, first.uid, c.invitation("Cy"));
  ASSERT_TRUE(joined.wait_signal("contactRequest.rejected")) << joined.proc.log() << c.proc.log();
  EXPECT_FALSE(mentions(c.requests(), first.uid)) << c.requests();

  // Bob's first device signs the entry that adds the joined device's key,
  // as its backend does in the identity document; the joined device keeps it.
  entry_fields added;
  added.uid = first.uid;
  added.update = push_signer(own_key.data());
  bytes envelope = entry_envelope(added);
  bytes hash(32);
  velk_sha256(envelope.data(), envelope.size(), hash.data());
  bytes signed_hash = first.admin->call(
      "identity.sign", cb::array({cb::blob(first.uid), cb::blob(hash), cb::blob(entry_claim(added))}));
  bytes entry = signed_entry(added, bytes_at(signed_hash, "data.signerId"), bytes_at(signed_hash, "data.sign"));
  bytes proof = cb::map({{"genesis", cb::blob(first.genesis)}, {"entries", cb::array({entry})}});
  bytes updated = joined.admin->call("identity.update", cb::array({cb::blob(first.uid), cb::map({{"proof", proof}})}));
  ASSERT_EQ(diag(updated).find("\"err\""), std::string::npos) << diag(updated);

  send_request(joined, first.uid, c.invitation("Cy"));
  ASSERT_TRUE(joined.wait_signal("contactRequest.pending")) << joined.proc.log() << c.proc.log();
  EXPECT_TRUE(mentions(c.requests(), first.uid)) << c.requests();
}

// A request whose certificate went without the device's signer proof (its
// backend withdrew the proof, or has not handed it again yet) is refused by
// a core that needs one. That is no answer to the request: it stays, and
// goes again once the proof is held, without waiting out its interval.
TEST(E2eProof, ARequestRefusedForWantOfTheDevicesProofGoesAgainOnceItIsHeld) {
  node a, b;
  a.start(12);
  b.start(13);
  a.make_identity("Ann");
  b.make_identity("Bea");
  bytes withdrawn = a.admin->call("identity.update", cb::array({cb::blob(a.uid), cb::map({{"proof", cb::null()}})}));
  ASSERT_EQ(diag(withdrawn).find("\"err\""), std::string::npos) << diag(withdrawn);

  send_request(a, a.uid, b.invitation("Bea"));
  ASSERT_TRUE(wait_until([&] { return b.proc.log().find("contactRequest refused: signer not proven") != std::string::npos; }))
      << a.proc.log() << b.proc.log();
  EXPECT_FALSE(mentions(b.requests(), a.uid));

  bytes proof = cb::map({{"genesis", cb::blob(a.genesis)}, {"entries", cb::array({})}});
  bytes handed = a.admin->call("identity.update", cb::array({cb::blob(a.uid), cb::map({{"proof", proof}})}));
  ASSERT_EQ(diag(handed).find("\"err\""), std::string::npos) << diag(handed);
  ASSERT_TRUE(a.wait_signal("contactRequest.pending", 60000)) << a.proc.log() << b.proc.log();
  EXPECT_TRUE(mentions(b.requests(), a.uid)) << b.requests();
}

TEST(E2eResend, RequestMadeWhileTheOtherCoreIsDownArrivesWhenItIsBack) {
  node a, b;
  b.start(5);
  b.make_identity("Bob");
  a.start(6, /*in_host=*/true);
  a.make_identity("Ann");
  bytes invitation = b.invitation("Bob");
  b.proc.stop();

  send_request(a, a.uid, invitation);
  ASSERT_TRUE(wait_until([&] { return a.proc.log().find("retrying contact request via") != std::string::npos; }))
      << a.proc.log();
  b.restart();
  EXPECT_FALSE(mentions(b.requests(), a.uid));
  // The re-send waits for its interval on the requester's clock.
  ASSERT_TRUE(a.control->advance(61)) << a.proc.log();
  ASSERT_TRUE(wait_until([&] { return mentions(b.requests(), a.uid); })) << a.proc.log() << b.proc.log();
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log();
}

}  // namespace
}  // namespace velk_test
