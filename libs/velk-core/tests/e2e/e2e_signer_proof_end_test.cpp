// What a request or an answer binds, against real cores: a key the proof's
// own entries took out of the signer list (or one the owner declined) is not
// kept for the uid and does not link as it; an accept stores the key the
// owner compared; an answer on the link of a code the user has since
// replaced neither binds its key nor locks out the code the user holds.
#include <poll.h>

#include "certificates.h"
#include "e2e_fixture.h"
#include "loopback_listener.h"
#include "signer_entries.h"
#include "test_peer.h"

namespace velk_test {
namespace {

class SignerProofEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(27);
    b.make_identity("Bob");
  }

  // The identity entry by which `by` changes `g`'s signer list with `update`.
  static bytes entry_by(const genesis_made& g, const peer_keys& by, bytes update, uint64_t time) {
    entry_fields e;
    e.uid = g.uid;
    e.time = time;
    e.update = std::move(update);
    return signer_entry(e, {by.pub, by.priv});
  }

  std::optional<bytes> present(const bytes& uid, const peer_keys& key, const bytes& cert) {
    test_peer p(uid, key, key);
    if (!p.handshake(b.port, b.uid, b.host_id, true)) return std::nullopt;
    return p.call("contactRequest", cb::array({cert}), 1);
  }

  node b;
  // Victor's first device (the genesis's one signer) was stolen; his phone,
  // which the laptop added, took the laptop out of the identity.
  peer_keys laptop{71}, phone{72};
};

// The phone's genuine request, which the owner accepts after comparing the
// phone's check code. The laptop is no signer the owner accepted: in one
// row the proof's own entries took it out (the laptop added the phone, the
// phone removed the laptop); in the other the owner declined the laptop's
// own request before. Neither stores the laptop's key for Victor's uid,
// nor lets it link to Bob as Victor.
TEST_F(SignerProofEnd, AGenesisSignerNotProvenAtTheEndIsNotKeptNorLinks) {
  struct row {
    const char* name;
    bool removed_in_proof;
    bool declined_first;
  };
  const row rows[] = {
      {"the proof's own entry removed the laptop", true, false},
      {"the owner declined the laptop's request", false, true},
  };
  uint64_t tag = 20;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    genesis_made g = genesis_of("Victor", laptop, tag++);
    if (r.declined_first) {
      auto asked = present(g.uid, laptop, certificate(exported(g.uid, "Victor", laptop), laptop, laptop, bytes{0xA0},
                                                      proof_of(g.document)));
      ASSERT_TRUE(asked) << b.proc.log();
      ASSERT_EQ(text_at(*asked, "data.status"), "pending") << diag(*asked);
      b.admin->call("identity.contact.request.decline", cb::array({cb::blob(b.uid), cb::blob(g.uid)}));
    }
    std::vector<bytes> history{entry_by(g, laptop, push_signer(phone.pub), 1000)};
    if (r.removed_in_proof) history.push_back(entry_by(g, phone, pull_signer(laptop.pub), 2000));
    auto reply = present(g.uid, phone, certificate(exported(g.uid, "Victor", phone), phone, phone, bytes{0xA0},
                                                   proof_of(g.document, history)));
    ASSERT_TRUE(reply) << b.proc.log();
    ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
    bytes list = b.admin->call("identity.contact.request.list");
    EXPECT_FALSE(r.removed_in_proof && mentions(diag(list), public_key_of(laptop)))
        << "the removed laptop is shown as Victor's\n" << diag(list);

    b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(g.uid)}));
    bytes got = b.admin->call("identity.get", cb::array({cb::blob(g.uid)}));
    ASSERT_TRUE(mentions(diag(got), signer_id_of(phone))) << diag(got);
    EXPECT_FALSE(mentions(diag(got), signer_id_of(laptop))) << "the laptop is stored as Victor's signer\n" << diag(got);

    // What the thief does with it: a link to Bob as Victor.
    test_peer thief(g.uid, laptop, laptop);
    thief.know(b.uid, b.pubkey);
    bool linked = thief.handshake(b.port, b.uid, b.host_id, false) && thief.answers_ping();
    EXPECT_FALSE(linked) << "the laptop links to Bob as Victor";
    // And its request: answered with Bob's certificate, as a contact's.
    auto again = present(g.uid, laptop, certificate(exported(g.uid, "Victor", laptop), laptop, laptop, bytes{0xA0},
                                                    proof_of(g.document)));
    ASSERT_TRUE(again) << b.proc.log();
    EXPECT_TRUE(int_at(*again, "data.code").has_value()) << "the laptop's request is answered as a contact's\n"
                                                         << diag(*again);
  }
}

// The owner lists the requests and compares the phone's check code; before
// the accept arrives, the laptop (the genesis's signer, which the phone's
// parked request lists beside it) asks for the same pair and takes the
// request's place. The accept names only the pair: what it stores must be
// what the owner compared, and the phone must not be locked out.
TEST_F(SignerProofEnd, AnAcceptStoresTheKeyTheOwnerCompared) {
  genesis_made g = genesis_of("Victor", laptop, 40);
  auto parked = present(g.uid, phone, certificate(exported(g.uid, "Victor", phone), phone, phone, bytes{0xA0},
                                                  proof_of(g.document, {entry_by(g, laptop, push_signer(phone.pub), 1000)})));
  ASSERT_TRUE(parked) << b.proc.log();
  ASSERT_EQ(text_at(*parked, "data.status"), "pending") << diag(*parked);
  bytes shown = b.admin->call("identity.contact.request.list");
  ASSERT_EQ(text_at(shown, "data.0.fingerprint"), fingerprint_of(phone)) << diag(shown);

  auto raced = present(g.uid, laptop, certificate(exported(g.uid, "Victor", laptop), laptop, laptop, bytes{0xA0},
                                                  proof_of(g.document)));
  ASSERT_TRUE(raced) << b.proc.log();
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(g.uid)}));
  bytes got = b.admin->call("identity.get", cb::array({cb::blob(g.uid)}));
  EXPECT_TRUE(mentions(diag(got), signer_id_of(phone))) << "the compared phone is not what was stored\n" << diag(got);
  auto phone_again = present(g.uid, phone, certificate(exported(g.uid, "Victor", phone), phone, phone, bytes{0xA0},
                                                       proof_of(g.document, {entry_by(g, laptop, push_signer(phone.pub), 1000)})));
  ASSERT_TRUE(phone_again) << b.proc.log();
  EXPECT_NE(text_at(*phone_again, "data.msg"), "Identity known with other signers") << diag(*phone_again);
}

// ---- the requesting side: one uid, two codes ----

// Ann's core asks Xavier from a code; a test peer at the code's address
// takes the link.
class ReplacedCode : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start(28);
    a.make_identity("Ann");
  }

  // A code of Xavier's uid listing `listed` alone, at the listener.
  bytes code_listing(const peer_keys& listed) const {
    bytes doc = cb::map({{"uid", cb::blob(xavier.uid)},
                         {"name", cb::text("Xavier")},
                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(listed))}})})},
                         {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x57))},
                                                       {"transports", cb::array({cb::text(
                                                                          "velk://127.0.0.1:" +
                                                                          std::to_string(port))})}})})}});
    return cb::blob(cb::map({{"data", cb::blob(doc)}}));
  }

  bytes send_from(const peer_keys& listed) {
    return a.admin->call("identity.contact.request.send", cb::array({cb::blob(a.uid), code_listing(listed)}));
  }

  // Takes the next link the core dials as `key` and reads its request; the
  // request's id, or -1.
  int32_t take_link(test_peer& p) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) return -1;
    p.fd = accept(listener, nullptr, nullptr);
    p.conn.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    for (int i = 0; i < 3000 && !p.eof; ++i) {
      p.pump(20);
      for (const bytes& m : p.messages) {
        velk_message msg = velk_core_handle_message(nullptr, m.data(), m.size());
        if (msg.kind != velk_message_kind::request) continue;
        bytes frame(msg.wrapped.begin(), msg.wrapped.end());
        if (text_at(frame, "op") == "contactRequest") return static_cast<int32_t>(int_at(frame, "id").value_or(-1));
      }
    }
    return -1;
  }

  static void reply(test_peer& p, int32_t id, const bytes& data) {
    bytes frame = cb::map({{"data", data}, {"ack", cb::uint(static_cast<uint64_t>(id))}});
    std::vector<uint8_t> wrapped;
    velk_c2c_wrap("res", frame.data(), frame.size(), &wrapped);
    p.send_message(wrapped);
  }

  bytes answer_by(const peer_keys& key, const std::vector<bytes>& entries) const {
    return certificate(exported(xavier.uid, "Xavier", key), key, key, bytes{0xA0}, proof_of(xavier.document, entries));
  }

  node a;
  loopback_listener heard;
  int listener = heard.fd;
  uint16_t port = heard.port;
  // Xavier's laptop made the identity and added his phone.
  peer_keys xlaptop{81}, xphone{82};
  genesis_made xavier = genesis_of("Xavier", xlaptop, 31);
};

// Ann's request goes out from a first code (the laptop's); the peer there
// says "pending" and holds the link. Ann then asks Xavier again from a
// second code that lists only the phone: the request the store holds is
// now the second code's. The laptop's answer on the first code's link is
// not an answer to it, and must not make Xavier Ann's contact with the
// laptop's key; nor may the phone's answer to the code Ann now holds be
// refused for it.
TEST_F(ReplacedCode, AnAnswerToAReplacedCodeDoesNotCount) {
  ASSERT_FALSE(int_at(send_from(xlaptop), "data.code").has_value()) << a.proc.log();
  test_peer first(xavier.uid, xlaptop, xlaptop);
  int32_t id = take_link(first);
  ASSERT_GE(id, 0) << a.proc.log();
  reply(first, id, cb::map({{"status", cb::text("pending")}}));
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log();

  ASSERT_FALSE(int_at(send_from(xphone), "data.code").has_value()) << a.proc.log();
  auto pushed = first.call("contactRequestResult", cb::array({answer_by(xlaptop, {})}), 2);
  ASSERT_TRUE(pushed) << a.proc.log();
  EXPECT_TRUE(first.closed_by_core()) << a.proc.log();
  bytes got = a.admin->call("identity.get", cb::array({cb::blob(xavier.uid)}));
  EXPECT_FALSE(mentions(diag(got), signer_id_of(xlaptop)))
      << "the replaced code's key is stored as Xavier's\n" << diag(got);

  // The code Ann holds now: the phone's answer.
  bytes phone_proof_entry = [&] {
    entry_fields e;
    e.uid = xavier.uid;
    e.update = push_signer(xphone.pub);
    return signer_entry(e, {xlaptop.pub, xlaptop.priv});
  }();
  ASSERT_FALSE(int_at(send_from(xphone), "data.code").has_value()) << a.proc.log();
  test_peer second(xavier.uid, xphone, xphone);
  int32_t id2 = take_link(second);
  ASSERT_GE(id2, 0) << a.proc.log();
  reply(second, id2, answer_by(xphone, {phone_proof_entry}));
  EXPECT_TRUE(second.closed_by_core()) << a.proc.log();
  got = a.admin->call("identity.get", cb::array({cb::blob(xavier.uid)}));
  EXPECT_TRUE(mentions(diag(got), signer_id_of(xphone))) << "the phone's answer to the code Ann holds is refused\n"
                                                         << diag(got) << a.proc.log();
}

}  // namespace
}  // namespace velk_test
