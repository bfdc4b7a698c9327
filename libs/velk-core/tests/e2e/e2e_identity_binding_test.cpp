// What a request or an answer can make a core store under an identity: only
// the signers it proves, and nothing for an identity whose signers this core
// already holds unless one of them proves it. And whom a link may name.
#include "certificates.h"
#include "e2e_fixture.h"
#include "test_peer.h"

namespace velk_test {
namespace {

bytes join_meta_map(const std::string& code) {
  return cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}});
}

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

  node b;
  peer_keys victim{51}, attacker{52};
  bytes victim_uid = filled_id(0x70);
};

// The request names the victim's genuine key first and is signed by the
// attacker's: the owner must see the attacker's check code, and accepting
// stores the attacker's key alone.
TEST_F(RequestBinding, OnlyTheProvingSignerIsShownAndStored) {
  bytes data = exported(victim_uid, "Victor", {&victim, &attacker});
  auto reply = present(victim_uid, attacker, certificate(data, attacker, attacker));
  ASSERT_TRUE(reply) << b.proc.log();
  ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);

  bytes list = request_list();
  EXPECT_EQ(text_at(list, "data.0.fingerprint"), fingerprint_of(attacker)) << diag(list);
  EXPECT_EQ(bytes_at(list, "data.0.signers.0.pubkey"), public_key_of(attacker)) << diag(list);
  EXPECT_TRUE(bytes_at(list, "data.0.signers.1.pubkey").empty()) << diag(list);

  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(victim_uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(victim_uid)}));
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(attacker)) << diag(got);
  EXPECT_TRUE(bytes_at(got, "data.signers.1.signerId").empty()) << diag(got);
}

// A genesis whose hash is the uid proves its first signer too; the
// proving signer still comes first, for the check code.
TEST_F(RequestBinding, AGenesisOfTheUidAddsItsFirstSigner) {
  peer_keys stranger{53};
  struct row {
    const char* name;
    const peer_keys* genesis_signer;  // none: a genesis without signers
    std::vector<const peer_keys*> kept;
  };
  const row rows[] = {
      {"another key", &victim, {&attacker, &victim}},
      {"the proving key itself", &attacker, {&attacker}},
      {"no signer", nullptr, {&attacker}},
  };
  uint8_t tag = 0x80;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes signers = r.genesis_signer == nullptr
                        ? cb::array({})
                        : cb::array({cb::map({{"pubkey", cb::blob(public_key_of(*r.genesis_signer))},
                                              {"signerId", cb::blob(signer_id_of(*r.genesis_signer))}})});
    bytes genesis = cb::map({{"name", cb::text("Gina")}, {"time", cb::uint(tag++)}, {"signers", signers}});
    bytes uid(32);
    velk_sha256(genesis.data(), genesis.size(), uid.data());
    bytes data = exported(uid, "Gina", {&stranger, &attacker}, genesis);
    auto reply = present(uid, attacker, certificate(data, attacker, attacker));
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
// spoken for: a request proven by another key changes nothing, one proven
// by a held key goes through.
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

  struct row {
    const char* name;
    bytes uid;
    const peer_keys* key;
    bool taken;
  };
  peer_keys pending_key{54};
  bytes pending_uid = filled_id(0x72);
  ASSERT_EQ(text_at(present(pending_uid, pending_key,
                            certificate(exported(pending_uid, "Pat", pending_key), pending_key, pending_key))
                        .value_or(bytes{}),
                    "data.status"),
            "pending");
  const row rows[] = {
      {"a contact of another identity", victim_uid, &attacker, false},
      {"a local identity", b.uid, &attacker, false},
      {"a pending requester", pending_uid, &attacker, false},
      {"a stored identity, by its own signer", victim_uid, &victim, true},
      {"a pending requester, by its own signer", pending_uid, &pending_key, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes data = cb::map({{"uid", cb::blob(r.uid)},
                          {"name", cb::text("Mallory")},
                          {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(*r.key))}})})},
                          {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x73))},
                                                        {"transports", cb::array({cb::text("velk://10.9.9.9:1")})}})})}});
    auto reply = present(r.uid, *r.key, certificate(data, *r.key, *r.key));
    ASSERT_TRUE(reply) << b.proc.log();
    if (r.taken) {
      EXPECT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
      continue;
    }
    EXPECT_EQ(int_at(*reply, "data.code"), 403) << diag(*reply);
    EXPECT_EQ(text_at(*reply, "data.msg"), "Identity known with other signers") << diag(*reply);
    bytes list = request_list();
    EXPECT_EQ(diag(list).find(hex_of(public_key_of(attacker))), std::string::npos) << diag(list);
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
  bytes data = cb::map({{"uid", cb::blob(filled_id(0x74))},
                        {"name", cb::text("new device")},
                        {"signers", cb::array({cb::map({{"pubkey", cb::blob(b.pubkey)}}),
                                               cb::map({{"pubkey", cb::blob(public_key_of(bobs_key_impostor))}})})}});
  auto reply = present(filled_id(0x74), bobs_key_impostor,
                       certificate(data, bobs_key_impostor, bobs_key_impostor, join_meta_map("123456")));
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

// A core that sends a request to an invitation and a test peer that answers
// it from the invitation's address.
class AnswerBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start(25);
    a.make_identity("Ann");
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_length = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_length);
    port = ntohs(at.sin_port);
  }
  void TearDown() override { ::close(listener); }

  // The invitation lists only `invited`.
  bytes invitation() const {
    bytes doc = cb::map({{"uid", cb::blob(asked)},
                         {"name", cb::text("Sly")},
                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(invited))}})})},
                         {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x56))},
                                                       {"transports", cb::array({cb::text(
                                                                          "velk://127.0.0.1:" +
                                                                          std::to_string(port))})}})})}});
    return cb::blob(cb::map({{"data", cb::blob(doc)}}));
  }

  // Sends the request from `luid`, takes the link as `answer_key` and
  // answers with `cert`.
  void answer(const bytes& luid, const bytes& meta, const peer_keys& answer_key, const bytes& cert) {
    bytes args = meta.empty() ? cb::array({cb::blob(luid), invitation()})
                              : cb::array({cb::blob(luid), invitation(), cb::blob(meta)});
    a.admin->call("identity.contact.request.send", args);
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    test_peer p(asked, answer_key, answer_key);
    p.fd = accept(listener, nullptr, nullptr);
    p.conn.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    int32_t id = -1;
    for (int i = 0; i < 250 && id < 0 && !p.eof; ++i) {
      p.pump(20);
      for (const bytes& m : p.messages) {
        velk_message msg = velk_core_handle_message(nullptr, m.data(), m.size());
        if (msg.kind != velk_message_kind::request) continue;
        bytes frame(msg.wrapped.begin(), msg.wrapped.end());
        if (text_at(frame, "op") == "contactRequest") id = static_cast<int32_t>(int_at(frame, "id").value_or(-1));
      }
    }
    ASSERT_GE(id, 0) << a.proc.log();
    bytes reply = cb::map({{"data", cert}, {"ack", cb::uint(static_cast<uint64_t>(id))}});
    std::vector<uint8_t> wrapped;
    velk_c2c_wrap("res", reply.data(), reply.size(), &wrapped);
    p.send_message(wrapped);
    EXPECT_TRUE(p.closed_by_core()) << a.proc.log();
  }

  node a;
  int listener = -1;
  uint16_t port = 0;
  bytes asked = filled_id(0x55);
  peer_keys invited{41}, intruder{43};
};

TEST_F(AnswerBinding, AContactAnswerCountsOnlyFromAListedSignerAndStoresOnlyListedOnes) {
  // Signed by a key the invitation does not list: refused.
  answer(a.uid, {}, intruder, certificate(exported(asked, "Sly", {&invited, &intruder}), intruder, intruder));
  ASSERT_TRUE(a.wait_signal("contactRequest.rejected")) << a.proc.log();
  EXPECT_NE(a.proc.log().find("answer not signed by a signer of the invitation"), std::string::npos) << a.proc.log();
  EXPECT_FALSE(mentions(a.contacts(a.uid), asked));
  EXPECT_EQ(int_at(a.admin->call("identity.get", cb::array({cb::blob(asked)})), "data.code"), 404);

  // Signed by the listed key but smuggling another: only the listed one is kept.
  answer(a.uid, {}, invited, certificate(exported(asked, "Sly", {&invited, &intruder}), invited, invited));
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
  answer(temporary, join_meta_map("123456"), invited, certificate(data, invited, invited));
  ASSERT_TRUE(wait_until([&] { return a.proc.log().find("join-identity: Now acting as 'Sly'") != std::string::npos; }))
      << a.proc.log();
  bytes got = a.admin->call("identity.get", cb::array({cb::blob(asked)}));
  EXPECT_EQ(bytes_at(got, "data.signers.0.signerId"), signer_id_of(invited)) << diag(got);
  bytes own_id(32);
  velk_signer_id(own.data(), own_id.data());
  EXPECT_EQ(bytes_at(got, "data.signers.1.signerId"), own_id) << diag(got);
  EXPECT_TRUE(bytes_at(got, "data.signers.2.signerId").empty()) << diag(got);
}

}  // namespace
}  // namespace velk_test
