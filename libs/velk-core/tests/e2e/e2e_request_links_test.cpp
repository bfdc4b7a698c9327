// Links that carry only contact requests come from strangers: however many
// they open, from one address or many, with one key or many, they hold a
// small part of the pool, a contact still links, and a parked request holds
// its link only as long as its requester would wait before asking again.
#include "certificates.h"
#include "e2e_fixture.h"
#include "test_peer.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/net/connection_pool.h"

namespace velk_test {
namespace {

class RequestLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(81, true);
    b.make_identity("Bob");
  }

  // A link from `source` that parks a contact request (or a join request
  // with `join_code`) for a new identity of the key's own; null when the
  // core refused the link or the request.
  std::unique_ptr<test_peer> park(const peer_keys& key, uint32_t source, uint64_t tag,
                                  const std::string& join_code = "") {
    genesis_made g = genesis_of("Stranger", key, tag);
    auto p = std::make_unique<test_peer>(g.uid, key, key);
    p->source = source;
    if (!p->handshake(b.port, b.uid, b.host_id, true)) return nullptr;
    bytes meta = join_code.empty() ? bytes{0xA0}
                                   : cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(join_code)}});
    auto reply = p->call("contactRequest",
                         cb::array({certificate(exported(g.uid, "Stranger", key), key, key, meta, proof_of(g.document))}),
                         1);
    if (!reply || text_at(*reply, "data.status") != "pending") return nullptr;
    return p;
  }

  // Carl, a contact of Bob's, links to Bob.
  bool contact_links() {
    const bytes carl_uid = filled_id(0xCA);
    b.admin->call("identity.contact.import", cb::array({cb::blob(exported(carl_uid, "Carl", carl))}));
    b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(carl_uid)}));
    test_peer p(carl_uid, carl, carl);
    p.know(b.uid, b.pubkey);
    return p.handshake(b.port, b.uid, b.host_id, false) && p.answers_ping();
  }

  node b;
  peer_keys carl{82};
};

constexpr uint32_t kLoopback = 0x7F000001;

// Strangers park requests until the flood is over; then the links still
// held are counted and Carl links.
TEST_F(RequestLinks, StrangersRequestLinksAreBoundedAndAContactStillLinks) {
  struct row {
    const char* name;
    int links, keys, addresses;
    int held_at_most;
  };
  const row rows[] = {
      {"one key from one address", 12, 1, 1, kVelkRequestLinksPerKey},
      {"many keys from one address", 12, 12, 1, kVelkRequestLinksPerAddress},
      {"one key from many addresses", 12, 1, 12, kVelkRequestLinksPerKey},
      {"many keys from many addresses", 95, 95, 24, kVelkRequestLinks},
  };
  uint64_t tag = 100;
  uint8_t seed = 130;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<peer_keys> keys;
    for (int k = 0; k < r.keys; ++k) keys.emplace_back(seed++);
    std::vector<std::unique_ptr<test_peer>> parked;
    for (int i = 0; i < r.links; ++i) {
      auto p = park(keys[static_cast<size_t>(i % r.keys)], kLoopback + 1 + static_cast<uint32_t>(i % r.addresses),
                    tag++);
      if (p) parked.push_back(std::move(p));
    }
    int held = 0;
    for (auto& p : parked) held += p->answers_ping() ? 1 : 0;
    EXPECT_GE(held, 1) << "no request was parked";
    EXPECT_LE(held, r.held_at_most) << b.proc.log();
    EXPECT_TRUE(contact_links()) << "Carl, a contact, finds no slot\n" << b.proc.log();
    b.admin->call("connection.disconnectAll");
  }
}

// A parked request's link is closed once its requester would have asked
// again (20 s for a join, 60 s for a contact request, on the core's clock).
TEST_F(RequestLinks, AParkedRequestHoldsItsLinkNoLongerThanItsRequesterWaits) {
  const std::string code =
      text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code");
  ASSERT_EQ(code.size(), 6u);
  struct row {
    const char* name;
    std::string join_code;
    uint32_t wait;
  };
  const row rows[] = {{"a contact request", "", kVelkContactResend}, {"a join request", code, kVelkJoinResend}};
  peer_keys key{90};
  uint64_t tag = 300;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = park(key, kLoopback, tag++, r.join_code);
    ASSERT_TRUE(p) << b.proc.log();
    ASSERT_TRUE(p->answers_ping()) << "the link is not held for a decision made at once";
    ASSERT_TRUE(b.control->advance(r.wait + 1));
    EXPECT_TRUE(p->closed_by_core(15000)) << "the parked request still holds its link\n" << b.proc.log();
  }
}

}  // namespace
}  // namespace velk_test
