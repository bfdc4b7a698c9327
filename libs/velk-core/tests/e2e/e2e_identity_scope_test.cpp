// One core, two local identities (Yan and Xena): what a contact of one is
// given stays with that one. Carl, once Yan's contact, is removed and comes
// back as Xena's: nothing of Yan's reaches him, neither its contact list,
// nor a link an app of Yan's once pinned, nor its signals.
#include <poll.h>

#include "certificates.h"
#include "core_request.h"
#include "e2e_fixture.h"
#include "loopback_listener.h"
#include "test_peer.h"

namespace velk_test {
namespace {

// A loopback listening socket standing for Carl's own core.
struct carl_listener : loopback_listener {

  // The client uid of every hello dialled here until one names `until`
  // (the last one then), or the time is up.
  std::vector<bytes> hellos_until(const bytes& until, int timeout_ms = 10000) {
    std::vector<bytes> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      int link = accept(fd, nullptr, nullptr);
      bytes hello(131);
      size_t got = 0;
      pollfd in{link, POLLIN, 0};
      while (got < hello.size() && poll(&in, 1, 2000) == 1) {
        ssize_t n = ::read(link, hello.data() + got, hello.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(link);
      if (got < hello.size()) continue;
      seen.emplace_back(hello.begin() + 67, hello.begin() + 99);
      if (seen.back() == until) return seen;
    }
    return seen;
  }
};

class IdentityScope : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(27);
    yan = b.create_identity("Yan");
    xena = b.create_identity("Xena");
    yan_key = key_of(yan);
    xena_key = key_of(xena);
  }

  bytes key_of(const bytes& uid) {
    return bytes_at(b.admin->call("identity.export", cb::array({cb::blob(uid)})), "data.signers.0.pubkey");
  }

  // Carl asks `luid` to be its contact, naming his core at `at`, and the
  // owner accepts.
  void carl_becomes_contact_of(const bytes& luid, const carl_listener& at) {
    test_peer p(carl.uid, carl_key, carl_key);
    ASSERT_TRUE(p.handshake(b.port, luid, b.host_id, true)) << b.proc.log();
    bytes data = exported_at(carl.uid, "Carl", carl_key, carl_host, "velk://127.0.0.1:" + std::to_string(at.port));
    auto reply = p.call("contactRequest",
                        cb::array({certificate(data, carl_key, carl_key, bytes{0xA0}, proof_of(carl.document))}), 1);
    ASSERT_TRUE(reply) << b.proc.log();
    ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
    bytes accepted = b.admin->call("identity.contact.request.accept", cb::array({cb::blob(luid), cb::blob(carl.uid)}));
    ASSERT_EQ(diag(accepted).find("\"err\""), std::string::npos) << diag(accepted);
  }

  void remove_carl() {
    bytes removed = b.admin->call("identity.remove", cb::array({cb::blob(carl.uid)}));
    ASSERT_NE(diag(removed).find("true"), std::string::npos) << diag(removed);
  }

  // Carl's normal link for `luid`, whose key he holds.
  std::unique_ptr<test_peer> carl_links(const bytes& luid, const bytes& luid_key) {
    auto p = std::make_unique<test_peer>(carl.uid, carl_key, carl_key);
    p->know(luid, luid_key);
    if (!p->handshake(b.port, luid, b.host_id, false)) return nullptr;
    return p;
  }

  node b;
  bytes yan, xena, yan_key, xena_key;
  peer_keys carl_key{71};
  genesis_made carl = genesis_of("Carl", carl_key);
  bytes carl_host = filled_id(0x7C);
  carl_listener listener, later;  // Carl's core in his first and second life
};

TEST_F(IdentityScope, ARemovedContactComesBackOnlyForTheIdentityThatAcceptedIt) {
  carl_becomes_contact_of(yan, listener);
  ASSERT_TRUE(mentions(b.contacts(yan), carl.uid)) << b.contacts(yan);
  remove_carl();
  carl_becomes_contact_of(xena, later);

  EXPECT_TRUE(mentions(b.contacts(xena), carl.uid)) << b.contacts(xena);
  EXPECT_FALSE(mentions(b.contacts(yan), carl.uid)) << b.contacts(yan);
  EXPECT_TRUE(carl_links(xena, xena_key)) << b.proc.log();
  EXPECT_FALSE(carl_links(yan, yan_key)) << "Carl's link for Yan was taken";
}

// An app of Yan's pinned Carl's host while Carl was Yan's contact. After
// Carl's removal and return as Xena's contact, the core dials Carl for
// Xena only: the pin went with the contact it named.
TEST_F(IdentityScope, APinDoesNotOutliveTheContactItNamed) {
  carl_becomes_contact_of(yan, listener);
  bytes wsid;
  auto chat = b.app("chat-y", "chat", yan, &wsid);
  bytes pinned = chat->call("peer.pin", cb::array({cb::blob(yan), cb::blob(carl.uid), cb::blob(carl_host),
                                                   cb::text("always")}));
  ASSERT_EQ(diag(pinned).find("\"err\""), std::string::npos) << diag(pinned);
  remove_carl();
  carl_becomes_contact_of(xena, later);
  EXPECT_EQ(diag(chat->call("peer.pins")).find(hex_of(carl.uid)), std::string::npos);

  b.admin->call("connection.check");
  std::vector<bytes> dialled_as = later.hellos_until(xena);
  ASSERT_FALSE(dialled_as.empty()) << b.proc.log();
  EXPECT_EQ(hex_of(dialled_as.back()), hex_of(xena)) << "the core never dialled Carl for Xena";
  for (const bytes& uid : dialled_as) EXPECT_NE(hex_of(uid), hex_of(yan)) << "the core dialled Carl as Yan";
}

// Carl, linked for Xena and listening to the core's signals, hears Xena's
// but nothing of Yan's: not the refusal of an answer to one of Yan's
// requests.
TEST_F(IdentityScope, ALinkedContactHearsOnlyItsOwnIdentitysSignals) {
  carl_becomes_contact_of(xena, later);
  auto p = carl_links(xena, xena_key);
  ASSERT_TRUE(p) << b.proc.log();
  auto ok = p->call("signals", cb::array({}), 5);
  ASSERT_TRUE(ok) << b.proc.log();

  // Yan asks an invitation; its address answers with a key the invitation
  // does not list, which the core refuses ("contactRequest.rejected").
  peer_keys listed{72}, other{73};
  genesis_made sly = genesis_of("Sly", listed);
  bytes code = cb::blob(cb::map(
      {{"data", cb::blob(exported_at(sly.uid, "Sly", listed, filled_id(0x7D),
                                     "velk://127.0.0.1:" + std::to_string(listener.port)))}}));
  b.admin->call("identity.contact.request.send", cb::array({cb::blob(yan), code}));
  pollfd ready{listener.fd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << b.proc.log();
  test_peer answering(sly.uid, other, other);
  answering.fd = accept(listener.fd, nullptr, nullptr);
  answering.conn.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
  const int32_t id = request_id_of(answering, "contactRequest", 250);
  ASSERT_GE(id, 0) << b.proc.log();
  bytes cert = certificate(exported(sly.uid, "Sly", other), other, other, bytes{0xA0}, proof_of(sly.document));
  answer_request(answering, id, cert);
  ASSERT_TRUE(b.wait_signal("contactRequest.rejected")) << b.proc.log();

  // Then something of Xena's: its name changes ("identity").
  b.admin->call("identity.update", cb::array({cb::blob(xena), cb::map({{"name", cb::text("Xena B")}})}));
  std::vector<bytes> heard;
  bool xenas = false;
  for (int waited = 0; waited < 10000 && !xenas && !p->eof; waited += 20) {
    p->pump(20);
    for (auto it = p->messages.begin(); it != p->messages.end();) {
      velk_message m = velk_core_handle_message(nullptr, it->data(), it->size());
      bytes frame(m.wrapped.begin(), m.wrapped.end());
      if (m.kind == velk_message_kind::reply && int_at(frame, "sig") == 5) {
        heard.push_back(frame);
        xenas = xenas || text_at(frame, "data.0") == "identity";
        it = p->messages.erase(it);
      } else {
        ++it;
      }
    }
  }
  ASSERT_TRUE(xenas) << "Carl never heard Xena's change";
  for (const bytes& s : heard) {
    EXPECT_FALSE(mentions(diag(s), yan)) << diag(s);
    EXPECT_NE(text_at(s, "data.0"), "contactRequest.rejected") << diag(s);
  }
}

}  // namespace
}  // namespace velk_test
