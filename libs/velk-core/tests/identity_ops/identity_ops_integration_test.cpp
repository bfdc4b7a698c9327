// The identity, signing, join and local peer operations through a real core
// child process and the app protocol.
#include <algorithm>

#include "identity_ops_fixture.h"

namespace velk_test {
namespace identity_test {
namespace {
// Checks the genesis three ways: by hash, by signature, and by what is left of the identity once a
// new core process has loaded it from disk.
TEST_F(identity_ops, CreateGivesAVerifiableGenesisAndSurvivesARestart) {
  bytes reply = admin->call("identity.create", cb::array({cb::text("Alice")}));
  bytes uid = bytes_at(reply, "data.uid");
  bytes data = bytes_at(reply, "data.data");
  ASSERT_EQ(uid.size(), 32u) << diag(reply);
  // The uid is the SHA-256 of the genesis bytes, so anyone holding the genesis can recompute it.
  EXPECT_EQ(uid, sha256(data));
  EXPECT_EQ(bytes_at(reply, "data.signed.0.uid"), uid);
  EXPECT_EQ(text_at(reply, "data.signed.0.algo"), "ed25519");
  bytes sign = bytes_at(reply, "data.signed.0.sign");
  bytes claim = bytes_at(reply, "data.signed.0.claim");
  EXPECT_TRUE(ack_true(admin->call("identity.verifyGenesis",
                                   cb::array({cb::blob(data), cb::blob(sign), cb::blob(claim)}))));
  // One flipped bit in the signature is enough. The core has to answer with false, not with an
  // error frame.
  bytes tampered = sign;
  tampered[3] ^= 1;
  EXPECT_NE(diag(admin->call("identity.verifyGenesis",
                             cb::array({cb::blob(data), cb::blob(tampered), cb::blob(claim)})))
                .find("\"data\": false"),
            std::string::npos);

  // The file is looked at while the core still runs, so it must have been written by the create
  // itself and not at shutdown.
  struct stat st;
  ASSERT_EQ(stat((core.dir() / "velk_identity_db.cbor").c_str(), &st), 0);
  // The mask keeps the permission bits only, as st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // velk.conf holds the host seed: owner-only as well.
  ASSERT_EQ(stat((core.dir() / "velk.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bytes stored = file("velk_identity_db.cbor");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], 0xA2);  // a definite map of two

  // The client belongs to the process about to end. login() makes a new one, and everything read
  // below comes from what the new process loaded.
  admin.reset();
  restart();
  login();
  bytes list = admin->call("identity.list");
  EXPECT_EQ(bytes_at(list, "data.0.uid"), uid) << diag(list);
  EXPECT_EQ(text_at(list, "data.0.name"), "Alice");
  EXPECT_EQ(text_at(list, "data.0.signers.0.fingerprint").size(), 9u);
  EXPECT_EQ(bytes_at(list, "data.0.hosts.0.hostId"), host_id);  // this core's own host
}

// The steps build on each other. Signer 0 comes with the identity, 1 is the one the core makes
// here and 2 is the bare public key added after it; the indexes below rely on that order.
TEST_F(identity_ops, SignersUpdateExportAndRemove) {
  bytes uid = create("Bob");
  bytes created = admin->call("identity.signer.create", cb::array({cb::blob(uid), cb::text("laptop")}));
  bytes pubkey = bytes_at(created, "data.pubkey");
  ASSERT_EQ(pubkey.size(), 32u) << diag(created);

  bytes other(32, 0x21);
  // Adding the same key twice is no error: the first call reports added true, the second added
  // false.
  EXPECT_NE(diag(admin->call("identity.signer.add", cb::array({cb::blob(uid), cb::blob(other)})))
                .find("\"added\": true"),
            std::string::npos);
  EXPECT_NE(diag(admin->call("identity.signer.add", cb::array({cb::blob(uid), cb::blob(other)})))
                .find("\"added\": false"),
            std::string::npos);
  bytes get = admin->call("identity.get", cb::array({cb::blob(uid)}));
  // A signer's id is the SHA-256 of its public key, so the test can work it out without asking the
  // core.
  EXPECT_EQ(bytes_at(get, "data.signers.2.signerId"), sha256(other)) << diag(get);
  // The signers whose private key the core holds say so, in both lists:
  // the identity, its first signer and the one made here, not the added one.
  for (const bytes& reply : {get, admin->call("identity.list")}) {
    const std::string text = diag(reply);
    std::size_t marked = 0;
    // Counts matches in the printed reply. Bob is the only identity, so the get and the list must
    // give the same number.
    for (auto at = text.find("\"privkey\": true"); at != std::string::npos; at = text.find("\"privkey\": true", at + 1)) {
      ++marked;
    }
    EXPECT_EQ(marked, 3u) << text;
  }
  // Removal goes by signer id, not by public key. Repeating it gives 404, which shows that the
  // first call really took the signer out.
  EXPECT_TRUE(ack_true(admin->call("identity.signer.remove", cb::array({cb::blob(uid), cb::blob(sha256(other))}))));
  EXPECT_TRUE(is_error(admin->call("identity.signer.remove", cb::array({cb::blob(uid), cb::blob(sha256(other))})),
                       404, "Signer not found in identity"));

  // Hosts: an element without transports keeps the stored ones; a host left
  // out is dropped.
  bytes h1(32, 1), h2(32, 2);
  // The first update gives h1 transports but no name, and h2 a name but no transports. The second
  // names only h1, so h1 must end up with the old transports and the new name, and h2 must be
  // gone.
  admin->call("identity.update", cb::array({cb::blob(uid), cb::map({{"hosts", cb::array({
      cb::map({{"hostId", cb::blob(h1)}, {"transports", cb::array({cb::text("velk://127.0.0.1:4000")})}}),
      cb::map({{"hostId", cb::blob(h2)}, {"name", cb::text("phone")}})})}})}));
  bytes reply = admin->call("identity.update", cb::array({cb::blob(uid), cb::map({
      {"hosts", cb::array({cb::map({{"hostId", cb::blob(h1)}, {"name", cb::text("desk")}})})},
      {"headHash", cb::blob(16, 9)}})}));
  EXPECT_NE(diag(reply).find("\"success\": true"), std::string::npos);
  get = admin->call("identity.get", cb::array({cb::blob(uid)}));
  EXPECT_EQ(bytes_at(get, "data.hosts.0.hostId"), h1) << diag(get);
  EXPECT_EQ(text_at(get, "data.hosts.0.transports.0"), "velk://127.0.0.1:4000");
  EXPECT_EQ(text_at(get, "data.hosts.0.name"), "desk");
  // Empty bytes stand for an absent field here: there is no second host left.
  EXPECT_TRUE(bytes_at(get, "data.hosts.1.hostId").empty());
  // The 16-byte headHash did not make the update fail, yet it was not stored either.
  EXPECT_TRUE(bytes_at(get, "data.headHash").empty());

  bytes exported = admin->call("identity.export", cb::array({cb::blob(uid)}));
  EXPECT_EQ(bytes_at(exported, "data.uid"), uid);
  // Index 1 is still the laptop signer, since the one removed stood behind it. The export carries
  // the public key itself, so it can be compared with the one returned at creation.
  EXPECT_EQ(bytes_at(exported, "data.signers.1.pubkey"), pubkey);
  // A uid one byte short is refused for its length, before the question of whether such an
  // identity exists.
  EXPECT_TRUE(is_error(admin->call("identity.export", cb::array({cb::blob(31, 0)})), 8,
                       "Missing export uid argument, expecting Buffer(32)"));

  EXPECT_TRUE(ack_true(admin->call("identity.remove", cb::array({cb::blob(uid)}))));
  EXPECT_TRUE(is_error(admin->call("identity.get", cb::array({cb::blob(uid)})), 404, "Identity not found"));
  EXPECT_TRUE(is_error(admin->call("identity.remove", cb::array({cb::blob(uid)})), 404, "Identity not found"));
}

// A proof withdrawn (null) is dropped, the genesis with it: certificates
// then carry none. A proof that proves nothing is refused as before.
TEST_F(identity_ops, ANullProofDropsTheOneKept) {
  // Calls the operation directly because create() returns only the uid, and this test needs the
  // genesis bytes too.
  bytes reply = admin->call("identity.create", cb::array({cb::text("Dora")}));
  bytes uid = bytes_at(reply, "data.uid");
  bytes genesis = bytes_at(reply, "data.data");
  // An empty genesis would make the search below succeed on any file, so it is ruled out first.
  ASSERT_FALSE(genesis.empty()) << diag(reply);
  // Looks for the genesis as a run of raw bytes in the identity file and reads the file afresh on
  // each call. It therefore also checks that an update has reached the disk by the time its reply
  // arrives.
  auto holds_genesis = [&] {
    bytes stored = file("velk_identity_db.cbor");
    return std::search(stored.begin(), stored.end(), genesis.begin(), genesis.end()) != stored.end();
  };
  ASSERT_TRUE(holds_genesis());

  // An empty map is a proof without content, which differs from null: it is refused with 400, and
  // the genesis kept so far must stay in the file.
  EXPECT_TRUE(is_error(admin->call("identity.update", cb::array({cb::blob(uid), cb::map({{"proof", cb::map({})}})})),
                       400, "Proof does not prove this device's signer: no genesis of the identity"));
  EXPECT_TRUE(holds_genesis());
  bytes dropped = admin->call("identity.update", cb::array({cb::blob(uid), cb::map({{"proof", cb::null()}})}));
  EXPECT_NE(diag(dropped).find("\"success\": true"), std::string::npos) << diag(dropped);
  EXPECT_FALSE(holds_genesis()) << "the genesis is still kept to prove the identity's signers";
}

// The order matters: the app's first attempt has to come before the grant to get the 403, and the
// later ones need the grant to get past it.
TEST_F(identity_ops, SigningNeedsAGrantAndAClaimOfFiveTo512Bytes) {
  bytes uid = create("Carol");
  bytes wsid;
  auto app = plain("notes", &wsid);
  bytes data = {1, 2, 3};
  bytes claim = {'c', 'l', 'a', 'i', 'm'};
  EXPECT_TRUE(is_error(app->call("identity.sign", cb::array({cb::blob(uid), cb::blob(data)})), 403,
                       "Identity not granted"));
  ASSERT_TRUE(ack_true(admin->call("app.grantIdentity", cb::array({cb::blob(wsid), cb::blob(uid)}))));

  // The admin app has any data signed, with or without a claim; an app
  // that is not one, only an entry hash with the claim of a document entry.
  const bytes entry_hash(32, 7);
  const bytes entry_claim =
      cb::map({{"time", cb::uint(1)}, {"type", cb::text("note")}, {"intent", cb::text("create")}});
  // One signing request: who asks, for which data and with which claim. An empty claim means that
  // the argument is left out, not that an empty one is sent.
  struct ask {
    app_client* by;
    bytes data, claim;
  };
  const ask asks[] = {{admin.get(), data, bytes{}}, {admin.get(), data, claim}, {app.get(), entry_hash, entry_claim}};
  for (const ask& q : asks) {
    SCOPED_TRACE(q.claim.size());
    const bytes& c = q.claim;
    bytes args = c.empty() ? cb::array({cb::blob(uid), cb::blob(q.data)})
                           : cb::array({cb::blob(uid), cb::blob(q.data), cb::blob(c)});
    bytes signed_reply = q.by->call("identity.sign", args);
    bytes sign = bytes_at(signed_reply, "data.sign");
    bytes signer = bytes_at(signed_reply, "data.signerId");
    ASSERT_EQ(sign.size(), 64u) << diag(signed_reply);
    // Verification needs the signer id from the signing reply, and the claim whenever one was
    // signed. The plain app does the verifying in all three rows, also for what the admin signed.
    bytes verify = c.empty() ? cb::array({cb::blob(uid), cb::blob(q.data), cb::blob(sign), cb::blob(signer)})
                             : cb::array({cb::blob(uid), cb::blob(q.data), cb::blob(sign), cb::blob(signer), cb::blob(c)});
    EXPECT_TRUE(ack_true(app->call("identity.verify", verify)));
  }
  // 4 and 513 are the nearest lengths outside the allowed 5 to 512. Signing and verifying must
  // both refuse them.
  for (size_t size : {size_t{4}, size_t{513}}) {
    EXPECT_EQ(int_at(app->call("identity.sign", cb::array({cb::blob(uid), cb::blob(data), cb::blob(size, 1)})),
                     "data.code"),
              400);
    EXPECT_EQ(int_at(app->call("identity.verify", cb::array({cb::blob(uid), cb::blob(data), cb::blob(64, 0),
                                                             cb::blob(32, 0), cb::blob(size, 1)})),
                     "data.code"),
              400);
  }
}

// Follows a verification the core cannot do by itself: first with no listener, then with data of
// the wrong length, and last with a hash that an admin app answers for.
TEST_F(identity_ops, VerificationOfUnknownIdentitiesIsForwardedToAdminApps) {
  auto app = plain("notes");
  bytes unknown(32, 0x55);
  auto verify_args = [&](const bytes& data) {
    return cb::array({cb::blob(unknown), cb::blob(data), cb::blob(64, 4), cb::blob(32, 5)});
  };
  const bytes hash(32, 3);
  // Nobody listens: null at once.
  EXPECT_NE(diag(app->call("identity.verify", verify_args(hash))).find("\"data\": null"), std::string::npos);

  int32_t signals = admin->send_request("signals");
  // Waits for the first reply to the subscription, so the admin is known to be listening before
  // anything is sent that might be forwarded to it.
  ASSERT_TRUE(admin->await("sig", signals));
  // An admin app is told a hash only: data of any other length is not
  // checked (null), since a signature over its first 32 bytes would
  // otherwise verify it whatever follows.
  for (size_t size : {size_t{1}, size_t{31}, size_t{33}, size_t{40}}) {
    SCOPED_TRACE(size);
    bytes data(size, 3);
    EXPECT_NE(diag(app->call("identity.verify", verify_args(data))).find("\"data\": null"), std::string::npos);
  }
  // Sent without waiting for the reply, because the reply depends on the admin's response further
  // down. A blocking call here would keep the test from ever giving it.
  int32_t waiting = app->send_request("identity.verify", verify_args(hash));
  // The first signal the admin app gets is this one: none went out above.
  bytes request = admin->await("sig", signals).value_or(bytes{});
  EXPECT_EQ(text_at(request, "data.0"), "identity.verify.request") << diag(request);
  EXPECT_EQ(bytes_at(request, "data.1.uid"), unknown);
  EXPECT_EQ(bytes_at(request, "data.1.hash"), hash);
  // The id links the admin's response to the waiting request, so it has to be taken from the
  // signal and sent back unchanged.
  auto id = int_at(request, "data.1.id");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(ack_true(admin->call("identity.verify.response", cb::array({cb::uint(*id), cb::boolean(true)}))));
  bytes answer = app->await("ack", waiting).value_or(bytes{});
  EXPECT_NE(diag(answer).find("\"data\": true"), std::string::npos) << diag(answer);
  // An id can be answered once. The first response used up the request, so the second finds
  // nothing.
  EXPECT_TRUE(is_error(admin->call("identity.verify.response", cb::array({cb::uint(*id), cb::boolean(true)})),
                       404, "Verify request not found"));
}

// Enabling again while a window is open replaces its ttl and code, which lets the cases below run
// on one identity.
TEST_F(identity_ops, JoinWindow) {
  bytes uid = create("Dave");
  bytes reply = admin->call("identity.join.enable", cb::array({cb::blob(uid)}));
  std::string code = text_at(reply, "data.code");
  ASSERT_EQ(code.size(), 6u) << diag(reply);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_EQ(int_at(reply, "data.ttl"), 600);

  // Options for one enable call and the ttl that must come of them: 7200 is cut to 3600, zero and
  // a negative number fall back to 600, and 30 is taken as it is.
  struct Case {
    bytes options;
    int64_t ttl;
  };
  const Case cases[] = {
      {cb::map({{"ttl", cb::uint(7200)}}), 3600},
      {cb::map({{"ttl", cb::uint(0)}}), 600},
      {cb::map({{"ttl", cb::neg(5)}}), 600},
      {cb::map({{"ttl", cb::uint(30)}, {"code", cb::text("012345")}}), 30},
  };
  // expires is the core's seconds counter at enabling plus the ttl.
  int64_t counter = *int_at(reply, "data.expires") - 600;
  for (const Case& c : cases) {
    reply = admin->call("identity.join.enable", cb::array({cb::blob(uid), c.options}));
    EXPECT_EQ(int_at(reply, "data.ttl"), c.ttl) << diag(reply);
    // Taking the ttl off again gives the counter at the time of the call. With a first expires of
    // 1600 the counter was 1000; a later call with ttl 30 that returns 1031 gives 1001, which is
    // inside 1000 to 1002. The start value is not moved on, so all four calls must fit into those
    // two seconds.
    int64_t now = *int_at(reply, "data.expires") - c.ttl;
    EXPECT_GE(now, counter);
    EXPECT_LE(now, counter + 2);
  }
  // reply still holds the answer to the last case, so the row with the chosen code has to stay
  // last in the table.
  EXPECT_EQ(text_at(reply, "data.code"), "012345");
  // One digit too few, one too many, and the right length with a letter in it.
  for (const char* bad : {"12345", "1234567", "12a456"}) {
    EXPECT_TRUE(is_error(admin->call("identity.join.enable",
                                     cb::array({cb::blob(uid), cb::map({{"code", cb::text(bad)}})})),
                         8, "code must be 6 digits"));
  }
  bytes list = admin->call("identity.list");
  // The refused codes must not have touched the open window: the last valid code is still the one
  // shown.
  EXPECT_EQ(text_at(list, "data.0.joinCode"), "012345") << diag(list);

  bytes contact = cb::map({{"uid", cb::blob(32, 0x77)}, {"name", cb::text("Eve")},
                           {"signers", cb::array({cb::map({{"pubkey", cb::blob(32, 0x78)}})})}});
  admin->call("identity.contact.import", cb::array({cb::blob(contact)}));
  // A contact is stored with public keys only, so it cannot open a join window for others.
  EXPECT_TRUE(is_error(admin->call("identity.join.enable", cb::array({cb::blob(32, 0x77)})), 403,
                       "Cannot enable join mode for a contact (no private key)"));
  EXPECT_NE(diag(admin->call("identity.join.disable", cb::array({cb::blob(uid)}))).find("\"ack\""),
            std::string::npos);
  list = admin->call("identity.list");
  // Searches the whole printed list, as no identity in it should have an open window any more.
  EXPECT_EQ(diag(list).find("joinMode"), std::string::npos);
}

// Importing stores an identity in the core; adding links it to one of the core's own identities.
// The test does both, each of them twice, as repeating them has different results.
TEST_F(identity_ops, ContactsImportAddAndList) {
  bytes uid = create("Frank");
  // In an import a host's id is called host_id, whereas identity.update and the replies call it
  // hostId.
  bytes contact = cb::map({{"uid", cb::blob(32, 0x31)}, {"name", cb::text("Grace")},
                           {"signers", cb::array({cb::map({{"pubkey", cb::blob(32, 0x32)}})})},
                           {"hosts", cb::array({cb::map({{"host_id", cb::blob(32, 0x33)},
                                                         {"transports", cb::array({cb::text("velk://127.0.0.1:9")})}})})}});
  // The contact travels as one blob holding the encoded map, not as a map inside the arguments.
  bytes imported = admin->call("identity.contact.import", cb::array({cb::blob(contact)}));
  EXPECT_EQ(text_at(imported, "data.name"), "Grace") << diag(imported);
  EXPECT_TRUE(is_error(admin->call("identity.contact.import", cb::array({cb::blob(contact)})), 202,
                       "Identity already exists."));
  EXPECT_TRUE(ack_true(admin->call("identity.contact.add", cb::array({cb::blob(uid), cb::blob(32, 0x31)}))));
  // Unlike a second import, a second add is acknowledged, but it must not make a second entry in
  // the list.
  EXPECT_TRUE(ack_true(admin->call("identity.contact.add", cb::array({cb::blob(uid), cb::blob(32, 0x31)}))));
  bytes list = admin->call("identity.contact.list", cb::array({cb::blob(uid)}));
  EXPECT_EQ(bytes_at(list, "data.0.uid"), bytes(32, 0x31)) << diag(list);
  EXPECT_TRUE(bytes_at(list, "data.1.uid").empty());
  // Only the core's own identities keep contacts, so asking for those of an imported one is an
  // error, not an empty list.
  EXPECT_TRUE(is_error(admin->call("identity.contact.list", cb::array({cb::blob(32, 0x31)})), 400,
                       "Contact identity has no contacts list"));
  bytes requests = admin->call("identity.contact.request.list");
  EXPECT_NE(diag(requests).find("\"data\": []"), std::string::npos) << diag(requests);
  // Being a stored contact does not stand in for a request: without a pending one there is nothing
  // to accept.
  EXPECT_TRUE(is_error(admin->call("identity.contact.request.accept", cb::array({cb::blob(uid), cb::blob(32, 0x31)})),
                       356, "No such contact request found."));
}

TEST_F(identity_ops, LocalPeerSendReachesOnlyAnAppThatMayReachThePair) {
  bytes uid = create("Heidi");
  bytes a_id, b_id;
  auto a = plain("notes-a", &a_id);
  auto b = plain("notes-b", &b_id);
  admin->call("app.grantIdentity", cb::array({cb::blob(a_id), cb::blob(uid)}));
  // Both ends are the same identity on this core's own host, so the frame stays inside the core,
  // and rsid alone picks the receiving app.
  auto peer = [&](const bytes& rsid) {
    return cb::map({{"luid", cb::blob(uid)}, {"ruid", cb::blob(uid)}, {"rhid", cb::blob(host_id)},
                    {"rsid", cb::blob(rsid)}, {"protocol", cb::text("notes")}});
  };
  // b holds no grant for the identity: it may not receive for it.
  bytes ack = a->call("peer.send", cb::array({peer(b_id), cb::blob({1, 2, 3})}));
  // The sender gets an ack although nothing is delivered, so the refusal can only be seen at the
  // receiver.
  EXPECT_NE(diag(ack).find("\"ack\""), std::string::npos) << diag(ack);
  // Silence can only be shown by waiting, so this time is spent on every passing run. The 3000 ms
  // further down are merely an upper limit.
  EXPECT_FALSE(next_frame(*b, 300).has_value());

  admin->call("app.grantIdentity", cb::array({cb::blob(b_id), cb::blob(uid)}));
  a->call("peer.send", cb::array({peer(b_id), cb::blob({1, 2, 3})}));
  auto frame = next_frame(*b, 3000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(text_at(*frame, "type"), "frame") << diag(*frame);
  // The receiver sees the peer from its own side: rsid now names the sending app, not the one
  // addressed.
  EXPECT_EQ(bytes_at(*frame, "peer.rsid"), a_id);
  EXPECT_EQ(bytes_at(*frame, "data"), (bytes{1, 2, 3}));

  bytes bad = cb::map({{"luid", cb::blob(uid)}, {"ruid", cb::blob(uid)}, {"rhid", cb::blob(host_id)},
                       {"rsid", cb::blob(31, 0)}, {"protocol", cb::text("notes")}});
  EXPECT_TRUE(is_error(a->call("peer.send", cb::array({bad, cb::blob({1})})), 311, "Invalid peer. (rsid length)"));
  bytes remote = cb::map({{"luid", cb::blob(uid)}, {"ruid", cb::blob(uid)}, {"rhid", cb::blob(32, 9)},
                          {"rsid", cb::blob(b_id)}, {"protocol", cb::text("notes")}});
  // Same code as for the malformed peer, so only the message tells the two apart. This peer is
  // well formed but names a host the core has no connection to.
  EXPECT_TRUE(is_error(a->call("peer.send", cb::array({remote, cb::blob({1})})), 311, "No connection."));
}

// A pin is identified by luid, ruid and rhid together; policy and priority are only its settings,
// so unpin does not take them.
TEST_F(identity_ops, Pins) {
  bytes uid = create("Ivan");
  bytes rhid(32, 4);
  EXPECT_NE(diag(admin->call("peer.pins")).find("\"data\": []"), std::string::npos);
  // The ruid is neither a contact of Ivan nor Ivan himself. The pin that follows passes because it
  // uses the same uid for both sides.
  EXPECT_TRUE(is_error(admin->call("peer.pin", cb::array({cb::blob(uid), cb::blob(32, 8), cb::blob(rhid),
                                                          cb::text("always")})),
                       400, "ruid must be a contact of luid or same identity"));
  EXPECT_TRUE(ack_true(admin->call("peer.pin", cb::array({cb::blob(uid), cb::blob(uid), cb::blob(rhid),
                                                          cb::text("eager"), cb::uint(300)}))));
  bytes pins = admin->call("peer.pins");
  EXPECT_EQ(text_at(pins, "data.0.policy"), "eager") << diag(pins);
  // A priority of 300 is accepted and lowered to 255, not refused.
  EXPECT_EQ(int_at(pins, "data.0.priority"), 255);
  EXPECT_TRUE(ack_true(admin->call("peer.unpin", cb::array({cb::blob(uid), cb::blob(uid), cb::blob(rhid)}))));
  // The first unpin removed the pin, so the same three ids no longer match one.
  EXPECT_TRUE(is_error(admin->call("peer.unpin", cb::array({cb::blob(uid), cb::blob(uid), cb::blob(rhid)})), 404,
                       "Pin not found"));
}

// A broken file must not stop the core from starting, nor may its content be lost.
TEST_F(identity_ops, AnUnusableIdentityFileIsMovedAsideAtStartUp) {
  create("Peggy");
  admin.reset();
  // The core has to be down before the file is replaced. A running one has already loaded Peggy
  // and would not read the new bytes.
  core.stop();
  const bytes garbage = {0x9f, 0x01};  // an array root, never closed
  {
    // The inner block closes the stream, which puts the bytes on disk before the core starts and
    // reads them.
    std::ofstream out(core.dir() / "velk_identity_db.cbor", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(garbage.data()), static_cast<std::streamsize>(garbage.size()));
  }
  start();
  login();
  EXPECT_TRUE(core.wait_for_log("Identity DB moved aside to")) << core.log();
  EXPECT_NE(diag(admin->call("identity.list")).find("\"data\": []"), std::string::npos);
  // The new identity makes the core write a fresh file under the usual name. The one moved aside
  // must still hold the two garbage bytes exactly.
  create("Quentin");
  EXPECT_EQ(file("velk_identity_db.cbor.bad"), garbage);
  EXPECT_FALSE(file("velk_identity_db.cbor").empty());
}

}  // namespace
}  // namespace identity_test
}  // namespace velk_test
