// What a request or an answer can make a core store under an identity: only
// the signers it proves, and nothing for an identity whose signers this core
// already holds unless one of them proves it. And whom a link may name.
#include <ctime>
#include <fstream>

#include "certificates.h"
#include "e2e_fixture.h"
#include "invitation_answer.h"
#include "signer_entries.h"
#include "test_peer.h"

namespace velk_test {
namespace {

class RequestBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(23);
    b.make_identity("Bob");
  }

  // A contact-request link from a peer acting as `uid` with key `link_key`,
  // presenting `cert`; the reply frame.
  std::optional<bytes> present(const bytes& uid, const peer_keys& link_key, const bytes& cert) {
    test_peer p(uid, link_key, link_key);
    if (!p.handshake(b.port, b.uid, b.host_id, true)) return std::nullopt;
    return p.call("contactRequest", cb::array({cert}), 1);
  }

  bytes request_list() { return b.admin->call("identity.contact.request.list"); }

  // A certificate of `data` signed by `key`, with the proof of `g` and
  // `entries`.
  static bytes proven(const bytes& data, const peer_keys& key, const genesis_made& g,
                      const std::vector<bytes>& entries = {}, const bytes& meta = bytes{0xA0}) {
    return certificate(data, key, key, meta, proof_of(g.document, entries));
  }

  node b;
  peer_keys victim{51}, attacker{52}, second{58};  // second: the victim's second device
  genesis_made vera = genesis_of("Victor", victim, 2);
  bytes victim_uid = vera.uid;
};

// The request names another key first and is signed by the victim's: the
// owner must see the victim's check code, and accepting stores the
// victim's key alone.
TEST_F(RequestBinding, OnlyTheProvingSignerIsShownAndStored) {
  bytes data = exported(victim_uid, "Victor", {&attacker, &victim});
  auto reply = present(victim_uid, victim, proven(data, victim, vera));
  ASSERT_TRUE(reply) << b.proc.log();
  ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);

  bytes list = request_list();
  EXPECT_EQ(text_at(list, "data.0.fingerprint"), fingerprint_of(victim)) << diag(list);
  EXPECT_EQ(bytes_at(list, "data.0.signers.0.pubkey"), public_key_of(victim)) << diag(list);
  EXPECT_TRUE(bytes_at(list, "data.0.signers.1.pubkey").empty()) << diag(list);

  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(victim_uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(victim_uid)}));
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(victim)) << diag(got);
  EXPECT_TRUE(bytes_at(got, "data.signers.1.signerId").empty()) << diag(got);
}

// A request makes its key a signer of the uid it claims only with proof:
// the genesis of that uid and, for a key the genesis does not list, the
// identity's own entry that added it.
TEST_F(RequestBinding, ARequestMustProveItsKeyIsASignerOfTheUid) {
  genesis_made attackers = genesis_of("Victor", attacker, 2);
  struct row {
    const char* name;
    const peer_keys* key;
    bytes proof;
    bool taken;
  };
  const row rows[] = {
      {"no proof", &attacker, {}, false},
      {"a genesis of another uid", &attacker, proof_of(attackers.document), false},
      {"the uid's genesis, the key added by itself", &attacker,
       proof_of(vera.document, {added_by(vera, attacker, attacker)}), false},
      {"the uid's genesis, the key not in it", &attacker, proof_of(vera.document), false},
      {"a second device the first added", &second, proof_of(vera.document, {added_by(vera, victim, second)}), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto reply = present(vera.uid, *r.key,
                         certificate(exported(vera.uid, "Victor", *r.key), *r.key, *r.key, bytes{0xA0}, r.proof));
    ASSERT_TRUE(reply) << b.proc.log();
    if (r.taken) {
      EXPECT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
      continue;
    }
    EXPECT_EQ(int_at(*reply, "data.code"), 403) << diag(*reply);
    EXPECT_NE(text_at(*reply, "data.msg").find("Signer not proven"), std::string::npos) << diag(*reply);
    EXPECT_FALSE(mentions(diag(request_list()), public_key_of(attacker))) << diag(request_list());
  }
  EXPECT_EQ(text_at(request_list(), "data.0.fingerprint"), fingerprint_of(second)) << diag(request_list());
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(vera.uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(vera.uid)}));
  EXPECT_TRUE(mentions(diag(got), signer_id_of(second))) << diag(got);
  EXPECT_FALSE(mentions(diag(got), signer_id_of(attacker))) << diag(got);
}

// The genesis's first signer is kept beside the proving signer; the
// proving signer still comes first, for the check code.
TEST_F(RequestBinding, AGenesisOfTheUidAddsItsFirstSigner) {
  peer_keys stranger{53};
  struct row {
    const char* name;
    const peer_keys* genesis_signer;
    std::vector<const peer_keys*> kept;
  };
  const row rows[] = {
      {"another key, which added the prover", &victim, {&attacker, &victim}},
      {"the proving key itself", &attacker, {&attacker}},
  };
  uint8_t tag = 0x80;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    genesis_made g = genesis_of("Gina", *r.genesis_signer, tag++);
    std::vector<bytes> entries;
    if (r.genesis_signer != &attacker) entries.push_back(added_by(g, *r.genesis_signer, attacker));
    bytes data = exported(g.uid, "Gina", {&stranger, &attacker});
    auto reply = present(g.uid, attacker, proven(data, attacker, g, entries));
    ASSERT_TRUE(reply) << b.proc.log();
    ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
    bytes list = request_list();
    std::string entry = "data." + std::to_string(&r - rows) + ".";
    EXPECT_EQ(text_at(list, (entry + "fingerprint").c_str()), fingerprint_of(attacker)) << diag(list);
    for (size_t i = 0; i <= r.kept.size(); ++i) {
      bytes key = bytes_at(list, (entry + "signers." + std::to_string(i) + ".pubkey").c_str());
      EXPECT_EQ(key, i < r.kept.size() ? public_key_of(*r.kept[i]) : bytes{}) << i << diag(list);
    }
  }
}

// A uid this core already holds signers for (stored, or asking already) is
// spoken for: a request proven by another key, even one the identity's own
// entry added, changes nothing; one proven by a held key goes through.
TEST_F(RequestBinding, AKnownUidTakesOnlyARequestProvenByAHeldSigner) {
  bytes hosts = cb::array({cb::map({{"host_id", cb::blob(filled_id(0x71))},
                                    {"transports", cb::array({cb::text("velk://127.0.0.1:9")})}})});
  bytes imported = cb::map({{"uid", cb::blob(victim_uid)},
                            {"name", cb::text("Victor")},
                            {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(victim))}})})},
                            {"hosts", hosts}});
  bytes other_uid = b.create_identity("Bob's other");
  b.admin->call("identity.contact.import", cb::array({cb::blob(imported)}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(other_uid), cb::blob(victim_uid)}));

  peer_keys pending_key{54}, pending_second{59};
  genesis_made pat = genesis_of("Pat", pending_key, 4);
  ASSERT_EQ(text_at(present(pat.uid, pending_key, proven(exported(pat.uid, "Pat", pending_key), pending_key, pat))
                        .value_or(bytes{}),
                    "data.status"),
            "pending");
  struct row {
    const char* name;
    const genesis_made* g;  // none: this core's own identity
    const peer_keys* key;
    std::vector<bytes> entries;
    const char* refusal;  // none: taken
  };
  const row rows[] = {
      {"a contact of another identity, by a key its own entry added", &vera, &second,
       {added_by(vera, victim, second)}, "Identity known with other signers"},
      {"a local identity", nullptr, &attacker, {},
       "Signer not proven a signer of the identity: no genesis of the identity"},
      {"a pending requester, by a key its own entry added", &pat, &pending_second,
       {added_by(pat, pending_key, pending_second)}, "Identity known with other signers"},
      {"a stored identity, by its own signer", &vera, &victim, {}, nullptr},
      {"a pending requester, by its own signer", &pat, &pending_key, {}, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes uid = r.g != nullptr ? r.g->uid : b.uid;
    bytes data = cb::map({{"uid", cb::blob(uid)},
                          {"name", cb::text("Mallory")},
                          {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(*r.key))}})})},
                          {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x73))},
                                                        {"transports", cb::array({cb::text("velk://10.9.9.9:1")})}})})}});
    bytes cert = r.g != nullptr ? proven(data, *r.key, *r.g, r.entries) : certificate(data, *r.key, *r.key);
    auto reply = present(uid, *r.key, cert);
    ASSERT_TRUE(reply) << b.proc.log();
    if (r.refusal == nullptr) {
      EXPECT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
      continue;
    }
    EXPECT_EQ(int_at(*reply, "data.code"), 403) << diag(*reply);
    EXPECT_EQ(text_at(*reply, "data.msg"), r.refusal) << diag(*reply);
    bytes list = request_list();
    EXPECT_EQ(diag(list).find(hex_of(public_key_of(*r.key))), std::string::npos) << diag(list);
  }
  // The pending requester's request still shows its own key.
  EXPECT_NE(diag(request_list()).find(fingerprint_of(pending_key)), std::string::npos);
  // The stored identity kept its one signer and its one host.
  bytes after = b.admin->call("identity.get", cb::array({cb::blob(victim_uid)}));
  EXPECT_EQ(bytes_at(after, "data.signers.0.signerId"), signer_id_of(victim)) << diag(after);
  EXPECT_TRUE(bytes_at(after, "data.signers.1.signerId").empty()) << diag(after);
  EXPECT_EQ(bytes_at(after, "data.hosts.0.hostId"), filled_id(0x71)) << diag(after);
  EXPECT_TRUE(bytes_at(after, "data.hosts.1.hostId").empty()) << diag(after);
}

// The join rule reads the proving signer: a request that lists one of the
// identity's own keys first, signed by another, gets no certificate.
TEST_F(RequestBinding, AJoinByAListedOwnKeyButAnotherProverNeedsTheWindow) {
  peer_keys bobs_key_impostor{55};
  genesis_made device = genesis_of("new device", bobs_key_impostor, 5);
  bytes data = cb::map({{"uid", cb::blob(device.uid)},
                        {"name", cb::text("new device")},
                        {"signers", cb::array({cb::map({{"pubkey", cb::blob(b.pubkey)}}),
                                               cb::map({{"pubkey", cb::blob(public_key_of(bobs_key_impostor))}})})}});
  auto reply = present(device.uid, bobs_key_impostor,
                       proven(data, bobs_key_impostor, device, {}, join_meta_map("123456")));
  ASSERT_TRUE(reply) << b.proc.log();
  EXPECT_EQ(int_at(*reply, "data.code"), 403) << diag(*reply);
  EXPECT_EQ(text_at(*reply, "data.msg"), "Join mode not enabled") << diag(*reply);
}

// A link for (local, remote) is taken only when the remote identity is the
// local one itself or one of its contacts.
TEST(LinkBinding, ARemoteIdentityMustBeTheLocalOneOrItsContact) {
  node b;
  b.start(24);
  b.make_identity("Bob");
  bytes yan = b.create_identity("Yan");
  peer_keys friend_key{61}, device_key{62};
  bytes friend_uid = filled_id(0x75);
  b.admin->call("identity.contact.import", cb::array({cb::blob(exported(friend_uid, "Fred", friend_key))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(friend_uid)}));
  b.admin->call("identity.signer.add", cb::array({cb::blob(b.uid), cb::blob(public_key_of(device_key))}));
  bytes yan_key = bytes_at(b.admin->call("identity.export", cb::array({cb::blob(yan)})), "data.signers.0.pubkey");

  struct row {
    const char* name;
    bytes peer_uid;
    const peer_keys* key;
    bytes local_uid, local_key;
    bool taken;
  };
  const row rows[] = {
      {"a contact of the local identity", friend_uid, &friend_key, b.uid, b.pubkey, true},
      {"another device of the local identity", b.uid, &device_key, b.uid, b.pubkey, true},
      {"a contact of another local identity", friend_uid, &friend_key, yan, yan_key, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test_peer p(r.peer_uid, *r.key, *r.key);
    if (r.peer_uid == r.local_uid) {
      // One identity on both ends: the peer holds the core's key beside its own.
      velk_identity* own = velk_identity_find(&p.db, r.peer_uid.data());
      std::memcpy(own->signers[own->signer_count++].public_key, r.local_key.data(), 32);
    } else {
      p.know(r.local_uid, r.local_key);
    }
    if (r.taken) {
      EXPECT_TRUE(p.handshake(b.port, r.local_uid, b.host_id, false)) << b.proc.log();
      EXPECT_TRUE(p.answers_ping());
    } else {
      EXPECT_FALSE(p.handshake(b.port, r.local_uid, b.host_id, false));
      EXPECT_TRUE(p.closed_by_core()) << b.proc.log();
      EXPECT_NE(b.proc.log().find("Remote identity is not a contact of the local identity"), std::string::npos)
          << b.proc.log();
    }
  }
}

// ---- the requesting side ----

TEST_F(AnswerBinding, AContactAnswerCountsOnlyFromAListedSignerAndStoresOnlyListedOnes) {
  // Signed by a key of Sly's that the invitation does not list: refused.
  answer(a.uid, {}, intruder,
         certificate(exported(asked, "Sly", {&invited, &intruder}), intruder, intruder, bytes{0xA0},
                     intruder_added_proof()));
  auto refused = a.next_signal("contactRequest.rejected");
  ASSERT_TRUE(refused) << a.proc.log();
  EXPECT_NE(a.proc.log().find("answer not signed by a signer of the invitation"), std::string::npos) << a.proc.log();
  EXPECT_EQ(intruder_request_status(), "403");  // the request is still out
  // Its reason is told, but no request ended: none is named.
  EXPECT_EQ(text_at(*refused, "data.1.reason"), "answer not signed by a signer of the invitation");
  EXPECT_TRUE(bytes_at(*refused, "data.1.ruid").empty()) << diag(*refused);
  EXPECT_FALSE(mentions(a.contacts(a.uid), asked));
  EXPECT_EQ(int_at(a.admin->call("identity.get", cb::array({cb::blob(asked)})), "data.code"), 404);

  // Signed by the listed key but smuggling another: only the listed one is kept.
  answer(a.uid, {}, invited,
         certificate(exported(asked, "Sly", {&invited, &intruder}), invited, invited, bytes{0xA0}, sly_proof()));
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log();
  bytes got = a.admin->call("identity.get", cb::array({cb::blob(asked)}));
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(invited)) << diag(got);
  EXPECT_TRUE(bytes_at(got, "data.signers.1.signerId").empty()) << diag(got);
}

TEST_F(AnswerBinding, AJoinAdoptsOnlyTheCodesSignersAndThisDevicesOwn) {
  bytes temporary = a.create_identity("new device");
  bytes own = bytes_at(a.admin->call("identity.export", cb::array({cb::blob(temporary)})), "data.signers.0.pubkey");
  ASSERT_EQ(own.size(), 32u);
  bytes signers = cb::array({cb::map({{"pubkey", cb::blob(public_key_of(invited))}}),
                             cb::map({{"pubkey", cb::blob(public_key_of(intruder))}}),
                             cb::map({{"pubkey", cb::blob(own)}})});
  bytes data = cb::map({{"uid", cb::blob(asked)}, {"name", cb::text("Sly")}, {"signers", signers}});
  answer(temporary, join_meta_map("123456"), invited, certificate(data, invited, invited, bytes{0xA0}, sly_proof()));
  ASSERT_TRUE(wait_until([&] { return a.proc.log().find("join-identity: Now acting as 'Sly'") != std::string::npos; }))
      << a.proc.log();
  bytes got = a.admin->call("identity.get", cb::array({cb::blob(asked)}));
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(invited)) << diag(got);
  bytes own_id(32);
  velk_signer_id(own.data(), own_id.data());
  EXPECT_EQ(bytes_at(got, "data.signers.1.signerId"), own_id) << diag(got);
  EXPECT_TRUE(bytes_at(got, "data.signers.2.signerId").empty()) << diag(got);
}


// Taking over Sly, a contact whose record also lists another device: the
// temporary identity goes as any removed one, its other request with it,
// and the device whose key the code does not list loses its link as Sly.
TEST_F(AnswerBinding, AJoinEndsWhatHungOnTheTemporaryIdentityAndOnDroppedKeys) {
  bytes imported = cb::map({{"uid", cb::blob(asked)},
                            {"name", cb::text("Sly")},
                            {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(invited))}}),
                                                   cb::map({{"pubkey", cb::blob(public_key_of(intruder))}})})}});
  a.admin->call("identity.contact.import", cb::array({cb::blob(imported)}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(asked)}));
  test_peer dropped(asked, intruder, intruder);
  dropped.know(a.uid, a.pubkey);
  ASSERT_TRUE(dropped.handshake(a.port, a.uid, a.host_id, false) && dropped.answers_ping()) << a.proc.log();

  bytes temporary = a.create_identity("new device");
  bytes own = bytes_at(a.admin->call("identity.export", cb::array({cb::blob(temporary)})), "data.signers.0.pubkey");
  // Another request of the temporary identity, to a code nobody answers.
  peer_keys elsewhere{45};
  genesis_made other = genesis_of("Other", elsewhere, 7);
  bytes other_code = cb::blob(cb::map(
      {{"data", cb::blob(cb::map({{"uid", cb::blob(other.uid)},
                                  {"name", cb::text("Other")},
                                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(elsewhere))}})})},
                                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x57))},
                                                                {"transports", cb::array({cb::text(
                                                                                   "velk://127.0.0.1:1")})}})})}}))}}));
  a.admin->call("identity.contact.request.send", cb::array({cb::blob(temporary), other_code}));
  auto requests_file = [&] {
    std::ifstream in(a.proc.dir() / "velk_requests.db", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_NE(requests_file().find(std::string(other.uid.begin(), other.uid.end())), std::string::npos);

  bytes signers =
      cb::array({cb::map({{"pubkey", cb::blob(public_key_of(invited))}}), cb::map({{"pubkey", cb::blob(own)}})});
  bytes data = cb::map({{"uid", cb::blob(asked)}, {"name", cb::text("Sly")}, {"signers", signers}});
  answer(temporary, join_meta_map("123456"), invited, certificate(data, invited, invited, bytes{0xA0}, sly_proof()));
  ASSERT_TRUE(wait_until([&] { return a.proc.log().find("join-identity: Now acting as 'Sly'") != std::string::npos; }))
      << a.proc.log();
  EXPECT_TRUE(dropped.closed_by_core()) << "the dropped device keeps its link as Sly\n" << a.proc.log();
  // Answered after the join's handler is done with the files.
  EXPECT_EQ(int_at(a.admin->call("identity.get", cb::array({cb::blob(temporary)})), "data.code"), 404);
  EXPECT_EQ(requests_file().find(std::string(other.uid.begin(), other.uid.end())), std::string::npos)
      << "the temporary identity's request outlives it";
}

// A join answer for a uid this core already holds, a contact of Ann's or
// Ann's own identity, signed by the code's key which this core does not
// hold for it: refused, and the held record stays as it was.
TEST_F(AnswerBinding, AJoinAnswerForAUidHeldHereChangesNothing) {
  peer_keys owner{44};
  genesis_made held = genesis_of("Sly", invited, 3);
  bytes imported = cb::map({{"uid", cb::blob(held.uid)},
                            {"name", cb::text("Sly")},
                            {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(owner))}})})}});
  a.admin->call("identity.contact.import", cb::array({cb::blob(imported)}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(held.uid)}));
  struct row {
    const char* name;
    bytes uid, proof;
  };
  const row rows[] = {
      {"a contact's uid", held.uid, proof_of(held.document)},
      {"another local identity's uid", a.uid, {}},
  };
  auto signer_keys = [&](const bytes& uid) {
    bytes got = a.admin->call("identity.export", cb::array({cb::blob(uid)}));
    std::vector<bytes> keys;
    for (size_t i = 0;; ++i) {
      bytes key = bytes_at(got, ("data.signers." + std::to_string(i) + ".pubkey").c_str());
      if (key.empty()) return keys;
      keys.push_back(key);
    }
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    asked = r.uid;
    bytes temporary = a.create_identity("new device");
    bytes own = bytes_at(a.admin->call("identity.export", cb::array({cb::blob(temporary)})), "data.signers.0.pubkey");
    const std::vector<bytes> before = signer_keys(r.uid);
    bytes signers = cb::array({cb::map({{"pubkey", cb::blob(public_key_of(invited))}}),
                               cb::map({{"pubkey", cb::blob(own)}})});
    bytes data = cb::map({{"uid", cb::blob(r.uid)}, {"name", cb::text("Sly")}, {"signers", signers}});
    answer(temporary, join_meta_map("123456"), invited,
           certificate(data, invited, invited, bytes{0xA0}, r.proof));
    EXPECT_TRUE(a.wait_signal("contactRequest.rejected", 3000)) << a.proc.log();
    EXPECT_EQ(signer_keys(r.uid), before);
    EXPECT_EQ(a.proc.log().find("Now acting as"), std::string::npos) << a.proc.log();
    bytes still = a.admin->call("identity.get", cb::array({cb::blob(temporary)}));
    EXPECT_EQ(bytes_at(still, "data.uid"), temporary) << diag(still);
  }
  bytes ann = a.admin->call("identity.get", cb::array({cb::blob(a.uid)}));
  EXPECT_NE(diag(ann).find("\"privkey\": true"), std::string::npos) << diag(ann);
}

// An answer signed by a listed signer, for a uid this core already stores
// with other signers (a contact of another local identity), is refused: it
// neither adds the contact nor touches the stored record.
TEST_F(AnswerBinding, AnAnswerForAUidStoredWithOtherSignersIsRefused) {
  peer_keys owner{44};
  bytes genuine_hosts = cb::array({cb::map({{"host_id", cb::blob(filled_id(0x57))},
                                            {"transports", cb::array({cb::text("velk://127.0.0.1:9")})}})});
  bytes imported = cb::map({{"uid", cb::blob(asked)},
                            {"name", cb::text("Sly")},
                            {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(owner))}})})},
                            {"hosts", genuine_hosts}});
  bytes other = a.create_identity("Ann's other");
  a.admin->call("identity.contact.import", cb::array({cb::blob(imported)}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(other), cb::blob(asked)}));

  // The answer of the invitation's own key, naming the genuine host id with
  // another address.
  bytes data = cb::map({{"uid", cb::blob(asked)},
                        {"name", cb::text("Sly")},
                        {"signers", cb::array({cb::map({{"signerId", cb::blob(signer_id_of(invited))},
                                                        {"pubkey", cb::blob(public_key_of(invited))}})})},
                        {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x57))},
                                                      {"transports", cb::array({cb::text("velk://10.9.9.9:1")})}})})}});
  answer(a.uid, {}, invited, certificate(data, invited, invited, bytes{0xA0}, sly_proof()));
  auto refused = a.next_signal("contactRequest.rejected", 3000);
  ASSERT_TRUE(refused) << a.proc.log();
  EXPECT_NE(a.proc.log().find("identity known here with other signers"), std::string::npos) << a.proc.log();
  // The request ended: named, with this core's reason.
  EXPECT_EQ(bytes_at(*refused, "data.1.ruid"), asked) << diag(*refused);
  EXPECT_EQ(text_at(*refused, "data.1.reason"), "identity known here with other signers");
  EXPECT_FALSE(mentions(a.contacts(a.uid), asked)) << a.contacts(a.uid);
  bytes got = a.admin->call("identity.get", cb::array({cb::blob(asked)}));
  EXPECT_EQ(diag(got).find("10.9.9.9"), std::string::npos) << diag(got);
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(owner)) << diag(got);
}

// While this core has its own request out to a uid (from a code listing
// that uid's signers), another key's request claiming that uid, even one
// the identity's own entry added, is one for a uid pending with other
// signers: it is not parked, and accepting stores nothing of it.
TEST_F(RequestBinding, ARequestForAUidThisCoreAsksIsNotTakenFromAnotherKey) {
  bytes code = cb::blob(cb::map(
      {{"data", cb::blob(cb::map({{"uid", cb::blob(victim_uid)},
                                   {"name", cb::text("Victor")},
                                   {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(victim))}})})},
                                   {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x77))},
                                                                 {"transports", cb::array({cb::text(
                                                                                    "velk://127.0.0.1:1")})}})})}}))}}));
  b.admin->call("identity.contact.request.send", cb::array({cb::blob(b.uid), code}));
  auto reply = present(victim_uid, second,
                       proven(exported(victim_uid, "Victor", second), second, vera, {added_by(vera, victim, second)}));
  ASSERT_TRUE(reply) << b.proc.log();
  EXPECT_EQ(int_at(*reply, "data.code"), 403) << diag(*reply);
  EXPECT_EQ(text_at(*reply, "data.msg"), "Identity known with other signers") << diag(*reply);
  // What the owner's accept then does with it.
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(victim_uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(victim_uid)}));
  EXPECT_EQ(diag(got).find(hex_of(signer_id_of(second))), std::string::npos) << diag(got);
}

// The other order: the stranger's request is parked first, then this core
// asks that uid from a code listing other keys. Accepting the stranger's
// request is then refused, and nothing of it is stored.
TEST_F(RequestBinding, AcceptingARequestForAUidThisCoreNowAsksFromOtherKeysIsRefused) {
  genesis_made sly_genesis = genesis_of("Sly", attacker, 8);
  bytes sly = sly_genesis.uid;
  auto reply = present(sly, attacker, proven(exported(sly, "Sly", attacker), attacker, sly_genesis));
  ASSERT_TRUE(reply) << b.proc.log();
  ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
  bytes code = cb::blob(cb::map(
      {{"data", cb::blob(cb::map({{"uid", cb::blob(sly)},
                                   {"name", cb::text("Sly")},
                                   {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(victim))}})})},
                                   {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x7a))},
                                                                 {"transports", cb::array({cb::text(
                                                                                    "velk://127.0.0.1:1")})}})})}}))}}));
  b.admin->call("identity.contact.request.send", cb::array({cb::blob(b.uid), code}));
  bytes accepted = b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(sly)}));
  EXPECT_EQ(int_at(accepted, "data.code"), 409) << diag(accepted);
  EXPECT_EQ(int_at(b.admin->call("identity.get", cb::array({cb::blob(sly)})), "data.code"), 404);
}

// For a join the owner is shown one key (the proving signer's check code);
// accepting does not make another key (a genesis's first signer) a signer of
// the owner's own identity.
TEST_F(RequestBinding, AnAcceptedJoinAddsOnlyTheShownKeyToTheOwnIdentity) {
  std::string code = text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code");
  peer_keys hidden{56};
  genesis_made device = genesis_of("new device", hidden, 7);
  const bytes& uid = device.uid;
  bytes data = exported(uid, "new device", {&attacker});
  auto reply =
      present(uid, attacker, proven(data, attacker, device, {added_by(device, hidden, attacker)}, join_meta_map(code)));
  ASSERT_TRUE(reply) << b.proc.log();
  ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
  bytes list = request_list();
  EXPECT_EQ(text_at(list, "data.0.fingerprint"), fingerprint_of(attacker)) << diag(list);
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(b.uid)}));
  EXPECT_NE(diag(got).find(hex_of(signer_id_of(attacker))), std::string::npos) << diag(got);
  EXPECT_EQ(diag(got).find(hex_of(signer_id_of(hidden))), std::string::npos) << diag(got);
}

// Ann asks Sly from Sly's genuine code; Mallory's request claiming Sly's
// uid (which would look like Sly's reply to Ann) is refused, so the owner
// has nothing to accept; Sly's genuine answer then makes Sly a contact with
// the code's key alone.
TEST_F(AnswerBinding, AStrangerClaimingTheAskedUidNeverBecomesTheContact) {
  a.admin->call("identity.contact.request.send", cb::array({cb::blob(a.uid), invitation()}));
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  int first = accept(listener, nullptr, nullptr);  // the first dial, left unanswered
  {
    test_peer m(asked, intruder, intruder);
    ASSERT_TRUE(m.handshake(a.port, a.uid, a.host_id, true)) << a.proc.log();
    auto reply = m.call("contactRequest", cb::array({certificate(exported(asked, "Sly", intruder), intruder, intruder)}), 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(int_at(*reply, "data.code"), 403) << "stranger's request for the asked uid was parked";
  }
  bytes accepted_stranger =
      a.admin->call("identity.contact.request.accept", cb::array({cb::blob(a.uid), cb::blob(asked)}));
  EXPECT_EQ(int_at(accepted_stranger, "data.code"), 356) << diag(accepted_stranger);
  // Sly's genuine answer, on the link Ann's core dialled to Sly's code.
  answer(a.uid, {}, invited, certificate(exported(asked, "Sly", invited), invited, invited, bytes{0xA0}, sly_proof()),
         first);
  EXPECT_TRUE(a.wait_signal("contactRequestAccepted", 3000)) << a.proc.log();
  bytes got = a.admin->call("identity.get", cb::array({cb::blob(asked)}));
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(invited)) << diag(got);
  EXPECT_TRUE(bytes_at(got, "data.signers.1.signerId").empty()) << diag(got);
}

// A link is held for a contact; once the owner removes that contact
// ("identity.remove" closes all its connections), the link is closed.
TEST(LinkBinding, ARemovedContactKeepsNoLink) {
  node b;
  b.start(26);
  b.make_identity("Bob");
  peer_keys friend_key{63};
  bytes friend_uid = filled_id(0x78);
  b.admin->call("identity.contact.import", cb::array({cb::blob(exported(friend_uid, "Fred", friend_key))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(friend_uid)}));
  test_peer p(friend_uid, friend_key, friend_key);
  p.know(b.uid, b.pubkey);
  ASSERT_TRUE(p.handshake(b.port, b.uid, b.host_id, false)) << b.proc.log();
  ASSERT_TRUE(p.answers_ping());
  bytes removed = b.admin->call("identity.remove", cb::array({cb::blob(friend_uid)}));
  ASSERT_TRUE(diag(removed).find("true") != std::string::npos) << diag(removed);
  EXPECT_TRUE(p.closed_by_core(2000)) << "the removed contact's link is still open";
}

// A join answer by a listed signer that does not list this device's signer
// is refused: the user is told once, with a reason, and not also told it
// was accepted.
TEST_F(AnswerBinding, AJoinAnswerWithoutThisDeviceIsOnlyRefused) {
  bytes temporary = a.create_identity("new device");
  bytes data = exported(asked, "Sly", invited);
  answer(temporary, join_meta_map("123456"), invited, certificate(data, invited, invited, bytes{0xA0}, sly_proof()));
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected", 3000)) << a.proc.log();
  EXPECT_FALSE(a.wait_signal("contactRequestAccepted", 1500)) << a.proc.log();
}

// Requests parked by an earlier version (velk_requests.db version 1) were
// stored with every signer they claimed. After the upgrade such a request is
// neither shown with, nor stores, a signer it never proved: here the
// victim's key listed first by an attacker.
TEST_F(RequestBinding, ARequestSavedBeforeTheUpgradeKeepsNoUnprovenSigner) {
  bytes claimed = exported(victim_uid, "Victor", {&victim, &attacker});
  b.proc.stop();
  b.control.reset();
  b.admin.reset();
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  bytes entry = cb::map({{"dir", cb::uint(0)}, {"kind", cb::uint(0)}, {"status", cb::uint(0)},
                         {"luid", cb::blob(b.uid)}, {"ruid", cb::blob(victim_uid)},
                         {"rpubkey", cb::blob(public_key_of(victim))}, {"cert", cb::blob(claimed)},
                         {"created", cb::uint(now)}, {"updated", cb::uint(now)}});
  bytes file = cb::map({{"version", cb::uint(1)}, {"requests", cb::array({entry})}});
  {
    std::ofstream out(b.proc.dir() / "velk_requests.db", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  b.proc.listen_port = b.port;
  b.start(b.seed, b.hosted);
  bytes list = request_list();
  EXPECT_NE(text_at(list, "data.0.fingerprint"), fingerprint_of(victim)) << diag(list);
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(victim_uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(victim_uid)}));
  EXPECT_FALSE(mentions(diag(got), signer_id_of(victim)) && mentions(diag(got), signer_id_of(attacker)))
      << "the attacker's key is stored beside the victim's: " << diag(got);
}

// A request from the victim's second device is parked; the owner compares
// the check code, does not know it, and declines it. The victim's own key
// (another signer, nothing held for the uid any more) then reaches the
// owner, and is not told "Declined" in the owner's name.
TEST_F(RequestBinding, DecliningOneKeyDoesNotDeclineAnotherOfTheSameUid) {
  const bytes from_second =
      proven(exported(victim_uid, "Victor", second), second, vera, {added_by(vera, victim, second)});
  auto first = present(victim_uid, second, from_second);
  ASSERT_TRUE(first) << b.proc.log();
  ASSERT_EQ(text_at(*first, "data.status"), "pending") << diag(*first);
  b.admin->call("identity.contact.request.decline", cb::array({cb::blob(b.uid), cb::blob(victim_uid)}));
  auto again = present(victim_uid, second, from_second);
  ASSERT_TRUE(again) << b.proc.log();
  EXPECT_EQ(int_at(*again, "data.code"), 460) << diag(*again);  // the declined key stays declined
  auto genuine = present(victim_uid, victim, proven(exported(victim_uid, "Victor", victim), victim, vera));
  ASSERT_TRUE(genuine) << b.proc.log();
  EXPECT_EQ(text_at(*genuine, "data.status"), "pending") << diag(*genuine);
  EXPECT_NE(int_at(*genuine, "data.code"), 460) << diag(*genuine);
}

// The owner declines Victor, then another key of Victor's uid (one his own
// entry added): Victor's next request is still declined.
TEST_F(RequestBinding, EveryDeclinedKeyOfAUidStaysDeclined) {
  const bytes from_victor = proven(exported(victim_uid, "Victor", victim), victim, vera);
  const bytes from_second =
      proven(exported(victim_uid, "Victor", second), second, vera, {added_by(vera, victim, second)});
  for (const bytes* cert : {&from_victor, &from_second}) {
    const peer_keys& key = cert == &from_victor ? victim : second;
    auto parked = present(victim_uid, key, *cert);
    ASSERT_TRUE(parked) << b.proc.log();
    ASSERT_EQ(text_at(*parked, "data.status"), "pending") << diag(*parked);
    b.admin->call("identity.contact.request.decline", cb::array({cb::blob(b.uid), cb::blob(victim_uid)}));
  }
  auto again = present(victim_uid, victim, from_victor);
  ASSERT_TRUE(again) << b.proc.log();
  EXPECT_EQ(int_at(*again, "data.code"), 460) << diag(*again);
  EXPECT_EQ(int_at(present(victim_uid, second, from_second).value_or(bytes{}), "data.code"), 460);
}

// A peer at the invitation's address that proves no key at all answers
// "460 Declined". It is not the invited identity: the user is not told the
// invited identity declined, and the request is kept.
// The invited key's own decline does end it.
TEST_F(AnswerBinding, ADeclineFromAnUnprovenPeerDoesNotEndTheRequest) {
  const bytes declined = cb::map({{"code", cb::uint(460)}, {"msg", cb::text("Declined")}});
  answer(a.uid, {}, intruder, declined, -1, "err");
  EXPECT_FALSE(a.wait_signal("contactRequest.declined", 2000)) << a.proc.log();
  EXPECT_NE(a.proc.log().find("proved no signer of the code; ignored"), std::string::npos) << a.proc.log();
  EXPECT_EQ(intruder_request_status(), "403");  // the request is still out
  answer(a.uid, {}, invited, declined, -1, "err");
  EXPECT_TRUE(a.wait_signal("contactRequest.declined", 3000)) << a.proc.log();
}

}  // namespace
}  // namespace velk_test
