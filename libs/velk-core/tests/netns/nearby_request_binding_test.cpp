// A request to a device heard on the local network binds like one made from
// a code: it holds the key the device announced, so another key claiming
// that uid is refused while it is out, and the device's answer ends only a
// request that lists its key. Cores run in namespaces this test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "lan_pair.h"
#include "signer_entries.h"

namespace velk_test {
namespace {

void start_on_lan(node& n, const lan_pair& lan, int side, uint8_t seed) {
  n.proc.netns = lan.ns(side);
  n.proc.broadcast = true;
  n.proc.nearby_listen = true;
  n.start(seed);
  ASSERT_NE(n.admin, nullptr) << n.proc.log();
}

// An invitation to `uid` listing `key`, at `address`.
bytes invitation_at(const bytes& uid, const bytes& key, const std::string& address) {
  bytes host =
      cb::map({{"host_id", cb::blob(bytes(32, 0x6B))}, {"transports", cb::array({cb::text("velk://" + address)})}});
  bytes exported = cb::map({{"uid", cb::blob(uid)},
                            {"name", cb::text("Bo")},
                            {"signers", cb::array({cb::map({{"pubkey", cb::blob(key)}})})},
                            {"hosts", cb::array({host})}});
  return cb::blob(cb::map({{"data", cb::blob(exported)}}));
}

bytes join_meta(const std::string& code) {
  return cb::blob(cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}}));
}

class NearbyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan.ready()) GTEST_SKIP() << lan.why();
    ASSERT_NO_FATAL_FAILURE(start_on_lan(a, lan, 0, 31));
    ASSERT_NO_FATAL_FAILURE(start_on_lan(b, lan, 1, 32));
    a.make_identity("Ada");
    b.make_identity("Bo");
    // Ada hears Bo on the local network.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (bytes_at(a.admin->call("nearby.list"), "data.0.ruid") != b.uid && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(bytes_at(a.admin->call("nearby.list"), "data.0.ruid"), b.uid) << a.proc.log();
  }

  // Ada asks Bo over the local network; Bo's core parks it.
  void ask_nearby() {
    bytes asked =
        a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(b.uid), cb::blob(b.host_id)}));
    ASSERT_NE(diag(asked).find("\"data\": true"), std::string::npos) << diag(asked);
    ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log() << b.proc.log();
  }

  std::string a_requests_file() {
    std::ifstream in(a.proc.dir() / "velk_requests.db", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  lan_pair lan;
  node a, b;
};

// Bo's second device (joined, its key proven by Bo's own entry) asks Ada as
// Bo while Ada's request to Bo's announced key is out: refused.
TEST_F(NearbyRequests, AnotherKeyClaimingTheUidAskedIsRefused) {
  node c;
  ASSERT_NO_FATAL_FAILURE(start_on_lan(c, lan, 1, 33));
  bytes temporary = c.create_identity("Bo's tablet");
  bytes tablet_key =
      bytes_at(c.admin->call("identity.export", cb::array({cb::blob(temporary)})), "data.signers.0.pubkey");
  std::string code = text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code");
  c.admin->call("identity.contact.request.send",
                cb::array({cb::blob(temporary), b.invitation("Bo"), join_meta(code)}));
  ASSERT_TRUE(c.wait_signal("contactRequest.pending")) << c.proc.log() << b.proc.log();
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(temporary)}));
  ASSERT_TRUE(c.wait_signal("contactRequestAccepted")) << c.proc.log();
  entry_fields added;
  added.uid = b.uid;
  added.update = push_signer(tablet_key.data());
  bytes envelope = entry_envelope(added);
  bytes hash(32);
  velk_sha256(envelope.data(), envelope.size(), hash.data());
  bytes signed_hash =
      b.admin->call("identity.sign", cb::array({cb::blob(b.uid), cb::blob(hash), cb::blob(entry_claim(added))}));
  bytes proof = cb::map({{"genesis", cb::blob(b.genesis)},
                         {"entries", cb::array({signed_entry(added, bytes_at(signed_hash, "data.signerId"),
                                                             bytes_at(signed_hash, "data.sign"))})}});
  bytes kept = c.admin->call("identity.update", cb::array({cb::blob(b.uid), cb::map({{"proof", proof}})}));
  ASSERT_EQ(diag(kept).find("\"err\""), std::string::npos) << diag(kept);

  ask_nearby();
  c.admin->call("identity.contact.request.send",
                cb::array({cb::blob(b.uid),
                           invitation_at(a.uid, a.pubkey, lan.address(0) + ":" + std::to_string(a.port))}));
  ASSERT_TRUE(c.wait_signal("contactRequest.rejected")) << c.proc.log() << a.proc.log();
  EXPECT_NE(a.proc.log().find("identity known with other signers"), std::string::npos) << a.proc.log();
  EXPECT_FALSE(mentions(a.requests(), b.uid)) << a.requests();
}

// Ada asks Bo over the local network, then asks Bo's uid again from a code
// listing another key. Bo's answer on the local link makes Bo a contact but
// does not end the request made from the code.
TEST_F(NearbyRequests, TheDevicesAnswerEndsOnlyARequestListingItsKey) {
  ask_nearby();
  const bytes other_key(32, 0x3C);
  a.admin->call("identity.contact.request.send",
                cb::array({cb::blob(a.uid), invitation_at(b.uid, other_key, lan.address(1) + ":1")}));
  ASSERT_NE(a_requests_file().find(std::string(other_key.begin(), other_key.end())), std::string::npos);
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  ASSERT_TRUE(a.wait_signal("contactRequestAccepted")) << a.proc.log() << b.proc.log();
  EXPECT_TRUE(mentions(a.contacts(a.uid), b.uid)) << a.contacts(a.uid);
  EXPECT_NE(a_requests_file().find(std::string(other_key.begin(), other_key.end())), std::string::npos)
      << "the request made from the code ended with the answer of another key";
}

}  // namespace
}  // namespace velk_test
