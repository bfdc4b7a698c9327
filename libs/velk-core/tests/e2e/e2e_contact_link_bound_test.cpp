// However many links a contact's key opens, each naming another host of
// its, they hold a bounded part of the pool: past the bound its oldest goes,
// and another contact still links, also while many identities flood.
#include <memory>

#include "certificates.h"
#include "e2e_fixture.h"
#include "test_peer.h"
#include "velk/core/net/identity_link_bound.h"

namespace velk_test {
namespace {

class ContactLinkBound : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(99);
    b.make_identity("Bob");
  }

  // Makes the identity of `key` (uid filled with `fill`) a contact of Bob's.
  bytes contact(uint8_t fill, const peer_keys& key) {
    bytes uid = filled_id(fill);
    bytes doc = cb::map({{"uid", cb::blob(uid)},
                         {"name", cb::text("contact")},
                         {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(key))}})})}});
    b.admin->call("identity.contact.import", cb::array({cb::blob(doc)}));
    b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(uid)}));
    return uid;
  }

  // A normal link to Bob (or his identity `luid` with key `lkey`) as `uid`
  // with `key`, claiming host `host`; null when it did not come up.
  std::unique_ptr<test_peer> link(const bytes& uid, const peer_keys& key, uint8_t host, const bytes& luid = {},
                                  const bytes& lkey = {}) {
    auto p = std::make_unique<test_peer>(uid, key, key);
    p->host[0] = host;
    p->know(luid.empty() ? b.uid : luid, lkey.empty() ? b.pubkey : lkey);
    if (!p->handshake(b.port, luid.empty() ? b.uid : luid, b.host_id, false)) return nullptr;
    return p;
  }

  node b;
  peer_keys carl_key{60};
};

// Mallory's key opens 95 links, past the pool's incoming slots: her newest
// links stay, her oldest are closed, and Carl then links.
TEST_F(ContactLinkBound, OneContactsLinksLeaveRoomForAnother) {
  peer_keys mallory_key{61};
  const bytes mallory = contact(0x61, mallory_key);
  const bytes carl = contact(0x60, carl_key);
  std::vector<std::unique_ptr<test_peer>> links;
  for (int i = 0; i < 95; ++i) {
    links.push_back(link(mallory, mallory_key, static_cast<uint8_t>(i)));
  }
  ASSERT_NE(links.back(), nullptr) << b.proc.log();
  EXPECT_TRUE(links.front() == nullptr || links.front()->closed_by_core()) << b.proc.log();
  for (size_t i = links.size() - kVelkLinksPerPair; i < links.size(); ++i) {
    ASSERT_NE(links[i], nullptr) << i;
    EXPECT_TRUE(links[i]->answers_ping()) << i << b.proc.log();
  }
  auto carl_link = link(carl, carl_key, 1);
  ASSERT_NE(carl_link, nullptr) << b.proc.log();
  EXPECT_TRUE(carl_link->answers_ping()) << b.proc.log();
}

// Six contacts each open one link past the bound: together they would
// hold more than the pool's incoming slots, and Carl still links.
TEST_F(ContactLinkBound, ManyContactsFloodingLeaveRoomForAnother) {
  const bytes carl = contact(0x60, carl_key);
  std::vector<std::unique_ptr<peer_keys>> keys;
  std::vector<std::unique_ptr<test_peer>> links;
  for (uint8_t who = 0; who < 6; ++who) {
    keys.push_back(std::make_unique<peer_keys>(static_cast<uint8_t>(100 + who)));
    const bytes uid = contact(static_cast<uint8_t>(0x70 + who), *keys.back());
    for (int i = 0; i <= kVelkLinksPerPair; ++i) links.push_back(link(uid, *keys.back(), static_cast<uint8_t>(i)));
    ASSERT_NE(links.back(), nullptr) << static_cast<int>(who) << b.proc.log();
  }
  auto carl_link = link(carl, carl_key, 1);
  ASSERT_NE(carl_link, nullptr) << b.proc.log();
  EXPECT_TRUE(carl_link->answers_ping()) << b.proc.log();
  EXPECT_NE(b.proc.log().find("closing the oldest link"), std::string::npos) << b.proc.log();
}

// Carl, with as many devices as an identity may have, is a contact of two
// of Bob's identities: each device links with each, and every link stays.
TEST_F(ContactLinkBound, EveryDeviceOfAContactOfTwoIdentitiesKeepsItsLinks) {
  const bytes carl = contact(0x60, carl_key);
  const bytes work = b.create_identity("Bob at work");
  b.admin->call("identity.contact.add", cb::array({cb::blob(work), cb::blob(carl)}));
  const bytes work_key = bytes_at(b.admin->call("identity.export", cb::array({cb::blob(work)})), "data.signers.0.pubkey");
  std::vector<std::unique_ptr<test_peer>> links;
  for (uint8_t device = 1; device <= kVelkMaxSigners; ++device) {
    links.push_back(link(carl, carl_key, device));
    links.push_back(link(carl, carl_key, device, work, work_key));
    ASSERT_NE(links[links.size() - 2], nullptr) << b.proc.log();
    ASSERT_NE(links.back(), nullptr) << b.proc.log();
  }
  for (size_t i = 0; i < links.size(); ++i) EXPECT_TRUE(links[i]->answers_ping()) << "link " << i << "\n" << b.proc.log();
}

}  // namespace
}  // namespace velk_test
