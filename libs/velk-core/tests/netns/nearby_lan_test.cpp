// Two cores on one veth LAN inside namespaces this test makes: they hear each
// other's announcements, contacts connect at once over TCP, and
// nearby.contactRequest starts a link to a heard core; without a relay, an
// invite carries the core's LAN address and is accepted over it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "e2e/e2e_fixture.h"
#include "lan_pair.h"

namespace velk_test {
namespace {

using clock_type = std::chrono::steady_clock;

// A core inside one side of the LAN that announces itself (no -b), listens
// to announcements unless `hears` is false (then -l), and reaches nothing
// outside (-n); its app socket lies in the shared filesystem.
void start_on_lan(node& n, const lan_pair& lan, int side, const std::string& name, uint8_t seed,
                  bool hears = true) {
  n.proc.netns = lan.ns(side);
  n.proc.broadcast = true;
  n.proc.nearby_listen = hears;
  n.start(seed);
  ASSERT_NE(n.admin, nullptr) << n.proc.log();
  n.make_identity(name);
  ASSERT_EQ(n.uid.size(), 32u) << n.proc.log();
}

bytes contact_doc(const node& c, const std::string& name) {
  return cb::map({{"uid", cb::blob(c.uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(c.pubkey)}})})}});
}

// Polls `op` until `done(reply)` or the deadline; the last reply.
template <typename Done>
bytes poll_until(app_client& admin, const char* op, Done done, std::chrono::milliseconds limit) {
  auto end = clock_type::now() + limit;
  bytes reply;
  do {
    reply = admin.call(op);
    if (done(reply)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (clock_type::now() < end);
  return reply;
}

// Within 8 s the core lists a running link that does not pass a relay.
void expect_direct_link(node& n) {
  bytes links = poll_until(
      *n.admin, "connection.list",
      [](const bytes& r) { return text_at(r, "data.0.protocolState") == "velk_running"; },
      std::chrono::milliseconds(8000));
  ASSERT_EQ(text_at(links, "data.0.protocolState"), "velk_running") << diag(links) << n.proc.log();
  EXPECT_NE(diag(links).find("\"relay\": false"), std::string::npos) << diag(links);
}

TEST(NearbyLan, CoresHearEachOtherAndContactsConnectAtOnce) {
  lan_pair lan;
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  node a, b;
  ASSERT_NO_FATAL_FAILURE(start_on_lan(a, lan, 0, "Ada", 1));
  ASSERT_NO_FATAL_FAILURE(start_on_lan(b, lan, 1, "Bo", 2));

  // Each lists the other within 6 s (announced at creation and every 5 s).
  auto started = clock_type::now();
  for (auto [me, other, address] : {std::tuple{&a, &b, lan.address(1)}, std::tuple{&b, &a, lan.address(0)}}) {
    bytes list = poll_until(
        *me->admin, "nearby.list", [&](const bytes& r) { return bytes_at(r, "data.0.ruid") == other->uid; },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(6000) -
                                                              (clock_type::now() - started)));
    ASSERT_EQ(bytes_at(list, "data.0.ruid"), other->uid) << diag(list) << me->proc.log();
    EXPECT_EQ(text_at(list, "data.0.type"), "local");
    EXPECT_EQ(bytes_at(list, "data.0.rhid"), other->host_id);
    EXPECT_EQ(bytes_at(list, "data.0.pubkey"), other->pubkey);
    // The check code the other device shows for itself at a join.
    const std::string own_code = text_at(other->admin->call("identity.list"), "data.0.signers.0.fingerprint");
    EXPECT_EQ(own_code.size(), 9u);
    EXPECT_EQ(text_at(list, "data.0.fingerprint"), own_code) << diag(list);
    EXPECT_EQ(text_at(list, "data.0.transports.0").rfind("velk://" + address + ":", 0), 0u) << diag(list);
    EXPECT_TRUE(bytes_at(list, "data.1.ruid").empty()) << "own announcements are not listed: " << diag(list);
  }

  // A contact request to a heard core starts a link to it.
  bytes asked = a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(b.uid), cb::blob(b.host_id)}));
  EXPECT_EQ(diag(asked).find("\"data\": true") != std::string::npos, true) << diag(asked);
  bytes missing = a.admin->call("nearby.contactRequest", cb::array({cb::blob(a.uid), cb::blob(a.uid), cb::blob(b.host_id)}));
  EXPECT_NE(diag(missing).find("Nearby entry not found."), std::string::npos) << diag(missing);
  bytes pool = a.admin->call("connection.pool");
  EXPECT_EQ(bytes_at(pool, "data.0.ruid"), b.uid) << diag(pool);
  a.admin->call("connection.disconnectAll");

  // As contacts, the next announcement connects them over TCP at once.
  a.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(b, "Bo"))}));
  a.admin->call("identity.contact.add", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  b.admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(a, "Ada"))}));
  b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  for (node* side : {&a, &b}) ASSERT_NO_FATAL_FAILURE(expect_direct_link(*side));

  EXPECT_EQ(diag(a.admin->call("nearby.clear")).find("true") != std::string::npos, true);
  EXPECT_NE(diag(a.admin->call("nearby.list")).find("\"data\": []"), std::string::npos);
}

// No relay and nobody listening to announcements: the address in the own
// host entry (listed as the cores announce themselves) is all an invite
// has, and it is enough.
TEST(NearbyLan, InviteWithoutARelayCarriesTheLanAddressAndTheContactLinks) {
  lan_pair lan;
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  node a, b;
  ASSERT_NO_FATAL_FAILURE(start_on_lan(a, lan, 0, "Ada", 1, false));
  ASSERT_NO_FATAL_FAILURE(start_on_lan(b, lan, 1, "Bo", 2, false));

  // The invite, as the page makes it: the identity with its own host.
  bytes exported = a.admin->call("identity.export", cb::array({cb::blob(a.uid)}));
  std::string transport = text_at(exported, "data.hosts.0.transports.0");
  EXPECT_EQ(transport, "velk://" + lan.address(0) + ":" + std::to_string(a.port)) << diag(exported);
  EXPECT_EQ(bytes_at(exported, "data.hosts.0.host_id"), a.host_id);
  bytes doc = cb::map({{"uid", cb::blob(a.uid)},
                       {"name", cb::text("Ada")},
                       {"signers", cb::array({cb::map({{"pubkey", cb::blob(a.pubkey)}})})},
                       {"hosts", cb::array({cb::map({{"host_id", cb::blob(a.host_id)},
                                                     {"transports", cb::array({cb::text(transport)})}})})}});
  bytes invite = cb::blob(cb::map({{"data", cb::blob(doc)}}));

  bytes sent = b.admin->call("identity.contact.request.send", cb::array({cb::blob(b.uid), invite}));
  EXPECT_NE(diag(sent).find("true"), std::string::npos) << diag(sent);
  ASSERT_TRUE(b.wait_signal("contactRequest.pending")) << b.proc.log() << a.proc.log();
  a.admin->call("identity.contact.request.accept", cb::array({cb::blob(a.uid), cb::blob(b.uid)}));
  ASSERT_TRUE(b.wait_signal("contactRequestAccepted")) << b.proc.log() << a.proc.log();
  EXPECT_TRUE(mentions(a.contacts(a.uid), b.uid));
  EXPECT_TRUE(mentions(b.contacts(b.uid), a.uid));

  // B holds A's host with its LAN address and links to it directly.
  b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(a.uid)}));
  for (node* side : {&b, &a}) ASSERT_NO_FATAL_FAILURE(expect_direct_link(*side));
}

}  // namespace
}  // namespace velk_test
