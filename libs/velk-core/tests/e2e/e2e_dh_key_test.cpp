// The core answers hellos with a DH key pair made ahead of time: every hello
// still gets a value of its own, and a pair made ahead completes a real
// handshake.
#include <set>

#include "e2e_fixture.h"
#include "test_peer.h"

namespace velk_test {
namespace {

TEST(DhKeyAhead, EveryHelloGetsItsOwnValueAndHandshakesComplete) {
  node b;
  b.start(41);
  b.make_identity("Bob");
  const bytes peer_uid(32, 0x50);
  const peer_keys keys(42);
  b.admin->call("identity.contact.import",
                cb::array({cb::blob(cb::map({{"uid", cb::blob(peer_uid)},
                                             {"name", cb::text("peer")},
                                             {"signers", cb::array({cb::map({{"pubkey", cb::blob(bytes(
                                                                                           keys.pub, keys.pub + 32))}})})}}))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(peer_uid)}));
  auto honest_handshake = [&] {
    test_peer p(peer_uid, keys, keys);
    p.know(b.uid, b.pubkey);
    EXPECT_TRUE(p.handshake(b.port, b.uid, b.host_id, false)) << b.proc.log();
    EXPECT_TRUE(p.answers_ping()) << b.proc.log();
  };
  // The server's public value of one hello, read raw.
  auto server_value = [&] {
    test_peer p(peer_uid, keys, keys);
    EXPECT_TRUE(p.connect_to(b.port));
    bytes hello{'V', '.', 0x12};
    bytes signer(32);
    velk_signer_id(keys.pub, signer.data());
    for (const bytes* part : std::initializer_list<const bytes*>{&b.uid, &b.host_id, &peer_uid, &signer}) {
      hello.insert(hello.end(), part->begin(), part->end());
    }
    p.raw_mode = true;
    p.send_raw(hello);
    for (int i = 0; i < 3000 && p.raw.size() < velk_c2c::kServerReplySize; ++i) p.pump(20);
    EXPECT_EQ(p.raw.size(), velk_c2c::kServerReplySize) << b.proc.log();
    if (p.raw.size() < velk_c2c::kServerReplySize) return bytes{};
    return bytes(p.raw.end() - velk_c2c::kDhSize, p.raw.end());
  };

  honest_handshake();  // the first hello is answered with a pair made on the spot
  std::set<bytes> seen;
  for (int i = 0; i < 4; ++i) {
    bytes v = server_value();
    ASSERT_EQ(v.size(), velk_c2c::kDhSize);
    EXPECT_TRUE(seen.insert(v).second) << "a DH value answered two hellos";
  }
  honest_handshake();  // with a pair made ahead
  honest_handshake();
}

}  // namespace
}  // namespace velk_test
